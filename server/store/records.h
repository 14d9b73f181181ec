#pragma once
// Reads of a tenant's records for its settings pages and of the system-wide activity for the owner:
// the tenant's recent audit rows, its acceptance of the current legal text, and the audit rows the
// owner's overview lists with the order it shows them in.
#include <cstdint>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

// The tenant's own audit rows, the 80 newest first: {id, at, actor, action, detail}.
Json tenant_activity(Connection& c, std::int64_t tenant_id);

// {version, policyHash, accepted, acceptedAt, actor}: accepted only for an acceptance row of the
// current version whose digest equals the current one (compared in constant time); the row's time and
// actor are shown whatever its version.
Json legal_state(Connection& c, std::int64_t tenant_id);

// The newest 120 audit rows by id that the owner's overview lists (sign-ins, sign-outs, document
// saves, automatic preventive orders and every action beginning "tech" plus one more character left
// out), each with the code and name of the tenant it names (null when none): id, at, tenant_id,
// actor, action, detail, tenant_code, tenant_name.
std::vector<Row> overview_audit_rows(Connection& c);

// The key the owner overview orders its activity by: the entry's "at" as text, "" when blank.
std::string overview_entry_sort_key(const Json& entry);
// Newest first by that key; entries with one key keep their order, entries without "at" go last.
void sort_overview_entries(std::vector<Json>& entries);
void sort_overview_entries(Json& entries);

}  // namespace tavek::store
