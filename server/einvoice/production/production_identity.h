#pragma once
// The strict rules on the identity of a production e-invoicing unit and the save of that identity.
// The owner's status view counts the rules' messages; the production CSR waits until none remains.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/einvoice/production/production_profile.h"
#include "server/store/unit_of_work.h"

namespace tavek::einvoice {

// {complete, errorCount, errors} of the same rules.
Json zatca_production_identity_status(const Json& profile);

// Stores the identity of the payload (an object; anything else counts as empty) on the tenant's
// production profile, normalised: every payload-driven field is replaced, missing keys taking their
// defaults; the serial is the stored one. A change of any identity field empties the CSR, key,
// backup link, credentials and dry run and locks the profile again. Never refuses on content; writes
// one audit row and does not commit. Returns {ok, changed, profile, identityStatus}.
Json zatca_save_production_preparation(store::LockedConnection& c, std::int64_t tenant_id,
                                       const Json& payload);

namespace detail {

// The messages of every failing identity rule, in the rules' fixed order (callers show the first
// ones); empty when the identity passes. Any record with the profile's field names will do, a
// missing field counting as empty. Reads nothing else and never fails on content.
std::vector<std::string> zatca_production_identity_errors(const Json& profile);

// The shapes the rules and the readiness checks share: a seller id of 2 to 40 ASCII letters,
// digits, ".", "_" or "-"; the placeholder id; a serial "1-A|2-B|3-C" with A, B and C non-empty and
// no line feed (A and B may hold bars).
bool zatca_seller_id_shape(std::string_view s);
bool zatca_is_placeholder_seller_id(std::string_view s);
bool zatca_egs_serial_shape(std::string_view s);

}  // namespace detail

}  // namespace tavek::einvoice
