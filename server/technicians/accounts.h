#pragma once
// Technicians are entries of the document's "techs" list; those who may sign in from a phone also
// have a row in technician_accounts. These are the small operations around both that the routes,
// the preventive orders and the order view share.
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::technicians {

// The technician whose id has the text form of tech_id, read from the tenant's techs table in
// document order and numbered in memory (the table is not written), or null. Rows that do not hold
// an object are skipped and take no number; entries without an id never match. The first of two
// entries with one id wins. Throws what the numbering throws.
Json tech_payload(store::Connection& c, std::int64_t tenant_id, const Json& tech_id);

// The API view of a technician_accounts row, without the stored code: tenant_id, enabled, techId,
// techNumber (the five-digit form of tech_number, or ""), hasCode, accessCode (always ""),
// lastLogin, updatedAt. A null or empty row gives null.
Json tech_account_public(const Json& row, const Json& tech_number = "");

// The enabled account row of the technician, if any.
std::optional<store::Row> enabled_tech_account(store::Connection& c, std::int64_t tenant_id,
                                               const Json& tech_id);

// Whether a technician of the document is active: an object whose status is the text "active".
// With an enabled account, that is what lets a technician sign in and act.
bool technician_is_active(const Json& technician);
// The refusal of a technician who may not act (no enabled account, or not active), from the
// session gate and from the order update alike.
inline constexpr std::string_view kTechAccountUnavailable = "حساب الفني غير متاح";

// The tenant's accounts by technician id, each in its API view with the number its technician has
// in the tenant's document ("" when the document has none).
Json tech_accounts_public(store::Connection& c, std::int64_t tenant_id);

// Removes the accounts, and the memory sessions, of the tenant's technicians that are not in data's
// "techs" any more (an entry keeps its account when it has a non-null id of the same text form). On
// the caller's connection and transaction; never commits.
void sync_tech_accounts(store::Connection& c, std::int64_t tenant_id, const Json& data);

}  // namespace tavek::technicians
