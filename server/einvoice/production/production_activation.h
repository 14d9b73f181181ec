#pragma once
// The local production workflow and the activation dry run. Production stays hard-locked: neither
// contacts the authority, and the dry run only fingerprints the requests a real activation would
// send, holding no time and no secret in that plan.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/einvoice/toolchain/toolchain_settings.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// The six preparation steps with their states, localPrepared, activationDryRunReady, networkAllowed
// (false) and build. A null or empty profile is read with zatca_live_profile_row, a null or empty
// readiness report is computed; otherwise both are used as given, and the report's backup check
// stands for the backup's verification. Writes nothing itself, but the profile and the report it
// reads when not given may create or settle rows.
Json zatca_production_local_workflow(store::LockedConnection& c, std::int64_t tenant_id,
                                     const Json& profile = nullptr, const Json& readiness = nullptr,
                                     const ToolchainSettings& settings = toolchain_settings());

// Checks the sandbox steps, the identity, the linked backup and the production request and key,
// then records the plan's fingerprint and moves the profile to activation_candidate (in the
// caller's transaction). When something is missing it records the refusal on the profile with its
// audit row and throws ValueError; the caller's locked section keeps the work of that refusal
// (store::RefusedWork::KeptWhenInvalid), so the record outlives it.
Json zatca_production_activation_dry_run(store::LockedConnection& c, std::int64_t tenant_id,
                                         const ToolchainSettings& settings = toolchain_settings());

namespace detail {

// The refusal path of the dry run: blank and repeated blockers dropped, the rest joined by "؛ ",
// recorded as the profile's last error with its audit row (detail cut at 500 characters), then
// thrown as ValueError for the caller's section to keep.
[[noreturn]] void zatca_refuse_production_dry_run(store::LockedConnection& c, std::int64_t tenant_id,
                                                  const std::vector<std::string>& blockers);

// The plan of requests a real activation would send, as the dry run builds it from a profile row.
Json zatca_production_activation_plan(std::int64_t tenant_id, const Json& profile);

}  // namespace detail

}  // namespace tavek::einvoice
