#pragma once
// The production readiness report: eighteen local checks of the separate production identity, the
// sandbox onboarding, the toolchain, the database and the signed preparation backup. It contacts no
// service, and while the production network lock holds it never reports the tenant ready for live
// use.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// The report (14 members). Reads the sandbox and production profiles (which may create or settle
// their rows in the caller's transaction), the sandbox progress, a fresh toolchain status, SQLite's
// quick and foreign-key checks on c and the linked backup. Writes nothing else and never commits.
Json zatca_production_readiness(store::LockedConnection& c, std::int64_t tenant_id,
                                const ToolchainSettings& settings = toolchain_settings());

namespace detail {

// Whether the profile's prepared backup is one of this tenant's rows and passes its integrity
// check. A backup id of 0 reads nothing.
bool zatca_prepared_backup_verified(store::Connection& c, std::int64_t tenant_id, const Json& profile);

// The pass detail of the SDK check: "SDK <version or موجود> + Java <version or major>", trimmed.
std::string zatca_sdk_runtime_detail(const Json& tools);

}  // namespace detail

}  // namespace tavek::einvoice
