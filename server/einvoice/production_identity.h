#pragma once
// The strict rules on the identity of a production e-invoicing unit. The owner's status view counts
// their messages; the production CSR waits until none remains.
#include <string>
#include <vector>

#include "base/json_text.h"

namespace tavek::einvoice::detail {

// The messages of every failing identity rule, in the rules' fixed order (callers show the first
// ones); empty when the identity passes. Any record with the profile's field names will do, a
// missing field counting as empty. Reads nothing else and never fails on content.
std::vector<std::string> zatca_production_identity_errors(const Json& profile);

// Whether a serial carries an old release number ("|2-v" and a digit, any case).
bool zatca_egs_serial_is_version_bound(const Json& serial);

}  // namespace tavek::einvoice::detail
