#pragma once
// The institution manager's acceptance of the current legal policies: one row per tenant, replaced
// by each acceptance, with its audit row.
#include <cstdint>
#include <string>

#include "server/store/db.h"

namespace tavek::store {

// The version of the legal policies that this release asks managers to accept.
inline constexpr const char* LEGAL_VERSION = "2026.09-L2";
// Digest of the shipped legal page, computed when the program is built.
const std::string& legal_policy_hash();

// Records the acceptance of LEGAL_VERSION with the current policy digest, stamped now, and
// writes its audit row, on the caller's connection without committing. Returns the acceptance time.
// A tenant id that names no tenant fails on the foreign key.
std::string accept_legal_policies(Connection& c, std::int64_t tenant_id);

}  // namespace tavek::store
