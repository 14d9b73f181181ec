#pragma once
// What the API may show of a production profile: the identity and preparation state with the CSR
// and key reduced to flags, and a summary of the prepared CSR (digest, sizes, identity). Neither
// view carries the CSR text, the key, a token or a secret; both are pure.
#include <cstdint>

#include "base/json_text.h"

namespace tavek::einvoice {

// The 34-member view of a profile row (null or an empty object gives every default). The network
// switch always shows as off. A prepared_backup_id that is no whole number throws
// std::runtime_error.
Json zatca_production_profile_public(const Json& row);

// The 16-member summary of the row's production CSR: upper-case SHA-256 of the PEM and its short
// form, byte and character sizes, template, source, the VAT it was made for and the linked backup.
Json zatca_production_csr_summary(const Json& row);

namespace detail {

// The integer of prepared_backup_id, 0 when blank; std::runtime_error when it is no whole number.
std::int64_t zatca_prepared_backup_id(const Json& row);

}  // namespace detail

}  // namespace tavek::einvoice
