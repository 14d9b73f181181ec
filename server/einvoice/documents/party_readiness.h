#pragma once
// Whether the seller's and a buyer's data satisfy the authority's rules before a document is built.
// Every check runs and adds its message in a fixed order (callers show the leading ones), and the
// values as checked come back with the verdict. Nothing is read but the arguments; nothing throws.
#include <cstddef>
#include <string>

#include "base/json_text.h"

namespace tavek::einvoice::detail {

// SellerReadiness: ok, errors, warnings, vatNumber, commercialRegistration, sellerIdScheme,
// address {street, building, additional, district, postal, city, country}. A company that is no
// object counts as an empty one.
Json zatca_company_readiness(const Json& company);

// BuyerReadiness: ok, errors, warnings (always empty), name, vatNumber, address. Exactly the text
// "standard" selects the rules of standard documents; any other mode those of simplified ones.
Json zatca_buyer_readiness(const Json& client, const Json& mode);

// Whether a readiness verdict says ok (a true boolean, nothing else).
bool readiness_ok(const Json& readiness);
// The first n messages of a verdict's errors, joined with "؛ ", for a refusal that names them.
std::string readiness_errors_text(const Json& readiness, std::size_t n);

}  // namespace tavek::einvoice::detail
