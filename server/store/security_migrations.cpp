#include "server/store/security_migrations.h"

#include <string>
#include <vector>

#include "base/text.h"
#include "base/value.h"
#include "platform/local_secret.h"
#include "server/dates.h"
#include "server/security/backups.h"
#include "server/security/secrets.h"
#include "server/store/migrations.h"

namespace tavek::store {

namespace {

bool needs_hashing(const std::string& code) { return !code.empty() && !security::is_hashed_secret(code); }

std::int64_t column_int(const Row& row, std::string_view name) {
  const Json* v = value::member(row, name);
  if (v && v->is_number_integer()) return v->get<std::int64_t>();
  return text::parse_int(value::text_form(v)).value_or(0);
}

}  // namespace

std::int64_t migrate_secret_storage(Connection& c) {
  std::int64_t count = 0;
  const std::vector<Row> tenants = c.query("SELECT id,access_code FROM tenants");
  for (const Row& row : tenants) {
    const std::string code = value::member_text(row, "access_code");
    if (!needs_hashing(code)) continue;
    c.execute("UPDATE tenants SET access_code=? WHERE id=?",
              Json::array({security::hash_secret(code), row.at("id")}));
    ++count;
  }
  const std::vector<Row> accounts = c.query("SELECT tenant_id,tech_id,access_code FROM technician_accounts");
  for (const Row& row : accounts) {
    const std::string code = value::member_text(row, "access_code");
    if (!needs_hashing(code)) continue;
    c.execute("UPDATE technician_accounts SET access_code=?,updated_at=? WHERE tenant_id=? AND tech_id=?",
              Json::array(
                  {security::hash_secret(code), server::now_iso(), row.at("tenant_id"), row.at("tech_id")}));
    ++count;
  }
  return count;
}

std::int64_t migrate_backup_integrity(Connection& c) {
  std::int64_t count = 0;
  const std::vector<Row> rows = c.query("SELECT * FROM server_backups ORDER BY id");
  for (const Row& row : rows) {
    const std::string data_json = value::member_text(row, "data_json");
    const std::string stored_sha = value::member_text(row, "sha256");
    const std::string stored_signature = value::member_text(row, "signature");
    const std::string sha = security::backup_sha256(data_json);
    if (!stored_signature.empty()) continue;
    if (!stored_sha.empty() && !text::constant_time_equal(stored_sha, sha)) continue;
    const std::string signature =
        security::backup_signature(column_int(row, "tenant_id"), column_int(row, "revision"),
                                   value::member_text(row, "created_at"), data_json);
    if (stored_sha.empty()) {
      c.execute("UPDATE server_backups SET sha256=?,signature=? WHERE id=?",
                Json::array({sha, signature, row.at("id")}));
    } else {
      c.execute("UPDATE server_backups SET signature=? WHERE id=?", Json::array({signature, row.at("id")}));
    }
    ++count;
  }
  return count;
}

void register_security_migrations() {
  MigrationHooks& hooks = migration_hooks();
  hooks.migrate_secret_storage = migrate_secret_storage;
  hooks.migrate_backup_integrity = migrate_backup_integrity;
  hooks.protect_local_secret = [](const std::string& secret) {
    return platform::protect_local_secret(secret);
  };
}

}  // namespace tavek::store
