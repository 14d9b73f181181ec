#pragma once
// The owner console's view of how far a tenant has come with e-invoicing: the sandbox onboarding and
// the separate production preparation. Owner-safe: of every stored secret it tells only whether it
// is there, never its text.
#include <cstdint>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice {

// Reads only, on the caller's connection, and takes no lock. Missing rows give defaults; a database
// failure or a backup link or network flag that is no whole number propagates (no partial view).
Json owner_zatca_tenant_status(store::Connection& c, std::int64_t tenant_id);

}  // namespace tavek::einvoice
