#pragma once
// Where the production checks read how far the tenant's sandbox onboarding has come: the compliance
// checks of its current compliance request and the two test-production steps of its current
// test-production credential, as the sandbox steps themselves report them. Tests install readers of
// their own.
#include <cstdint>
#include <functional>
#include <optional>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice {

// Each reader takes the connection, the tenant id and the tenant's sandbox profile row (null: read
// it with zatca_profile_row).
using SandboxProgressReader = std::function<Json(store::Connection&, std::int64_t, const Json& profile)>;

struct SandboxProgressReaders {
  SandboxProgressReader compliance;
  SandboxProgressReader test_production;
};

// Installs the readers (no value restores the program's own).
void set_sandbox_progress_readers(std::optional<SandboxProgressReaders> readers);

// {required, passed, complete, missing}: the document types the profile's functionality map asks
// for and how many passed the compliance check.
Json sandbox_compliance_progress(store::Connection& c, std::int64_t tenant_id, const Json& profile = nullptr);

// {required, passed, complete, scope, standardCleared, simplifiedReported, nextMode, steps}.
Json sandbox_test_production_progress(store::Connection& c, std::int64_t tenant_id,
                                      const Json& profile = nullptr);

}  // namespace tavek::einvoice
