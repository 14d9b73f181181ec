#pragma once
// The server_backups table: each row a whole data document of one tenant, signed as security/
// backups.h says, written on the caller's connection and transaction.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/json_text.h"
#include "server/store/db.h"

namespace tavek::store {

// The tenant's stored backups as the backup list shows them: the 30 with the highest ids, highest
// first, whole rows (the verdict needs the copy, its hash and signature).
std::vector<Row> recent_backup_rows(Connection& c, std::int64_t tenant_id);

// Writes one signed backup row of the document (compact JSON, members in the document's order,
// non-ASCII as itself) on the caller's connection and transaction; no commit, no pruning. Returns
// the new row's id and its created_at text.
std::pair<std::int64_t, std::string> create_server_backup(Connection& c, std::int64_t tenant_id,
                                                          const Json& data, std::int64_t revision,
                                                          const std::string& reason,
                                                          const std::string& actor);

// How many backups a tenant keeps: its newest by id, whatever their reason or actor.
inline constexpr std::int64_t kServerBackupsKept = 30;

// Deletes the tenant's backups beyond its kServerBackupsKept newest on the caller's connection and
// transaction; other tenants' backups are untouched. Every writer of backups calls it after its
// insert. Returns the number of rows removed.
int prune_server_backups(Connection& c, std::int64_t tenant_id);

}  // namespace tavek::store
