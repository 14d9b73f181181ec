#pragma once
// The sandbox security profile of a tenant: one row of zatca_security_profiles holding the identity
// of its e-invoicing generation unit, the request made for it, the protected key and the protected
// credentials the authority issued for that request. Nothing here commits, writes files or talks to
// the authority.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::einvoice {

namespace detail {

// The identity a new profile starts from, nine text members in their fixed order (environment,
// commonName, egsSerial, organizationUnit, organizationName, country, functionalityMap, location,
// industry). tenant is the tenants row (null when there is none), company the document's company
// object (any value; only an object is read). Never fails on odd data.
Json zatca_profile_defaults(const Json& tenant, const Json& company);

}  // namespace detail

// The tenant's profile row by column name, created with the defaults on first use (INSERT OR IGNORE,
// so two first readers leave one row). No commit and no audit row: the caller's transaction keeps
// the new row or drops it. A tenant id without a tenants row gives the empty object and inserts
// nothing.
store::Row zatca_profile_row(store::Connection& c, std::int64_t tenant_id);

// The profile a caller hands on when it is an object with members, else the tenant's row as
// zatca_profile_row reads it (and creates it on first use).
Json sandbox_profile_or_row(store::Connection& c, std::int64_t tenant_id, const Json& profile);

// The public view of a row (19 members in their fixed order) with its readiness flags. It never
// carries the request, the key, a token or a secret; the credentials are opened only to test them.
Json zatca_profile_public(const Json& row);

// The Arabic messages of the identity checks that fail, in check order; empty when the identity is
// valid. profile has the camel-case identity keys, company is the document's company object.
std::vector<std::string> zatca_profile_validate(const Json& profile, const Json& company);

// The camel-case identity of a row, as the validation and the request configuration take it.
Json zatca_profile_identity(const store::Row& row);

// The protected value under the row's column, opened; "" when the column is absent.
std::string opened_column(const store::Row& row, std::string_view column);

// The company object of the tenant's data document (an empty object when there is none).
Json zatca_company(store::Connection& c, std::int64_t tenant_id);

// True when the stored text under column (blank: "") differs from value, compared exactly.
bool egs_field_changed(const store::Row& row, std::string_view column, std::string_view value);

// The messages joined by the separator.
std::string join_messages(const std::vector<std::string>& messages, std::string_view separator);

}  // namespace tavek::einvoice
