/*
 * Stores, lists and trims signed copies of a tenant's data document, with the row id as the only
 * measure of age. Inserting never trims, so a writer follows create_server_backup with
 * prune_server_backups on the same connection.
 */
#include "server/store/server_backups.h"

#include "server/dates.h"
#include "server/security/backups.h"

namespace tavek::store {

std::vector<Row> recent_backup_rows(Connection& c, std::int64_t tenant_id) {
  return c.query("SELECT * FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT 30",
                 Json::array({tenant_id}));
}

std::pair<std::int64_t, std::string> create_server_backup(Connection& c, std::int64_t tenant_id,
                                                          const Json& data, std::int64_t revision,
                                                          const std::string& reason,
                                                          const std::string& actor) {
  // Read once, because the signature covers this exact text and the row and the caller must get
  // the same one.
  const std::string created_at = server::now_iso();
  // Hash, signature and column all take this one string, so the stored text is the text that was
  // signed.
  const std::string data_json = json::compact(data);
  const std::string sha = security::backup_sha256(data_json);
  const std::string signature = security::backup_signature(tenant_id, revision, created_at, data_json);
  c.execute(
      "INSERT INTO server_backups(tenant_id,created_at,revision,data_json,reason,actor,sha256,signature) "
      "VALUES(?,?,?,?,?,?,?,?)",
      Json::array({tenant_id, created_at, revision, data_json, reason, actor, sha, signature}));
  return {c.last_insert_rowid(), created_at};
}

int prune_server_backups(Connection& c, std::int64_t tenant_id) {
  // Both tenant conditions are needed: the inner one picks this tenant's newest 30, the outer one
  // spares other tenants' rows. With ids 1 to 32, rows 1 and 2 go; with 30 or fewer, none do.
  return c.execute(
      "DELETE FROM server_backups WHERE tenant_id=? AND id NOT IN "
      "(SELECT id FROM server_backups WHERE tenant_id=? ORDER BY id DESC LIMIT ?)",
      Json::array({tenant_id, tenant_id, kServerBackupsKept}));
}

}  // namespace tavek::store
