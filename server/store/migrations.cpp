#include "server/store/migrations.h"

#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "server/dates.h"
#include "server/store/audit.h"
#include "server/store/open_connection.h"
#include "server/store/schema.h"
#include "server/store/startup_safety.h"

namespace tavek::store {

namespace fs = std::filesystem;

MigrationHooks& migration_hooks() {
  static MigrationHooks hooks;
  return hooks;
}

namespace {

std::string string_or_empty(const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool holds_private_key(const std::string& text) {
  return text.find("BEGIN EC PRIVATE KEY") != std::string::npos ||
         text.find("BEGIN PRIVATE KEY") != std::string::npos;
}

void keep_key_file(const fs::path& file, std::int64_t tenant_id, const char* reason) {
  // The file may be the only copy of the unit's key: keep it, but let nobody else read it.
  if (::chmod(file.c_str(), files::kOwnerOnly) != 0) {
    // Permissions are best effort; the error line below still tells the operator.
  }
  detail::append_startup_error("Sandbox private key of tenant " + std::to_string(tenant_id) +
                               " was kept in " + file.filename().string() +
                               " with owner-only permissions: " + reason);
}

// Moves plaintext sandbox keys into protected storage. Returns the files that may go once the
// transaction holding the protected keys has been committed: deleting them earlier would lose the
// key whenever a later step rolls that transaction back.
std::vector<fs::path> migrate_sandbox_private_keys(Connection& c) {
  std::vector<fs::path> obsolete;
  const MigrationHooks& hooks = migration_hooks();
  if (!hooks.zatca_workspace) return obsolete;
  for (const Row& row : c.query("SELECT tenant_id,private_key_protected FROM zatca_security_profiles")) {
    const std::int64_t tenant_id = row.at("tenant_id").get<std::int64_t>();
    std::string stored = string_or_empty(row.at("private_key_protected"));
    const fs::path file = hooks.zatca_workspace(tenant_id) / "private-key.pem";
    std::error_code ec;
    const bool present = fs::exists(file, ec);
    bool no_key_inside = false;
    if (stored.empty() && present) {
      const auto bytes = files::read(file);
      if (!bytes || !text::is_valid_utf8(*bytes)) {
        keep_key_file(file, tenant_id, "the file could not be read as text");
        continue;
      }
      if (holds_private_key(*bytes)) {
        try {
          if (!hooks.protect_local_secret) throw std::runtime_error("no local secret protection");
          const std::string protected_key = hooks.protect_local_secret(*bytes);
          c.execute(
              "UPDATE zatca_security_profiles SET private_key_protected=?,updated_at=? WHERE tenant_id=?",
              Json::array({protected_key, server::now_iso(), tenant_id}));
          stored = protected_key;
        } catch (const std::exception&) {
          // The reason may quote the secret's handling; the line names only the tenant.
          keep_key_file(file, tenant_id, "the key could not be protected");
          continue;
        }
      } else {
        no_key_inside = true;
      }
    }
    if ((!stored.empty() || no_key_inside) && present) obsolete.push_back(file);
  }
  return obsolete;
}

void remove_quietly(const std::vector<fs::path>& paths) {
  for (const auto& p : paths) {
    std::error_code ec;
    fs::remove(p, ec);
  }
}

}  // namespace

void init_db() {
  Connection c = conn();
  create_schema(c);

  // E-invoicing rows into their safe state.
  c.execute("UPDATE zatca_production_profiles SET network_enabled=0 WHERE network_enabled<>0");
  c.execute(
      "UPDATE zatca_production_profiles SET activation_state='hard_locked' WHERE "
      "COALESCE(activation_state,'') NOT "
      "IN ('hard_locked','prepared_local','activation_candidate')");
  const std::vector<fs::path> obsolete_key_files = migrate_sandbox_private_keys(c);
  c.execute(
      "UPDATE zatca_invoice_chain SET previous_invoice_hash=? WHERE COALESCE(previous_invoice_hash,'')=''",
      Json::array({ZATCA_INITIAL_PIH}));
  c.commit();
  remove_quietly(obsolete_key_files);

  // The journal mode cannot change inside a transaction; none is open here.
  c.query("PRAGMA journal_mode=WAL");
  c.execute("PRAGMA synchronous=NORMAL");

  const MigrationHooks& hooks = migration_hooks();
  hooks.migrate_legacy_tenant_data(c);

  if (hooks.legacy_mobile_access_enabled() && !c.query_one("SELECT 1 FROM tenant_settings LIMIT 1")) {
    for (const Row& t : c.query("SELECT id FROM tenants")) {
      c.execute(
          "INSERT OR REPLACE INTO tenant_settings(tenant_id,mobile_access_enabled,updated_at) VALUES(?,1,?)",
          Json::array({t.at("id"), server::now_iso()}));
    }
  }

  const std::int64_t codes = hooks.migrate_secret_storage(c);
  const std::int64_t backups = hooks.migrate_backup_integrity(c);
  const auto [contracts, receipts] = hooks.migrate_customer_document_integrity(c);

  if (contracts != 0 || receipts != 0) {
    audit(c, std::nullopt, "system", "customer_document_integrity_migration",
          "تم توقيع سلامة " + std::to_string(contracts) + " عقد عميل و" + std::to_string(receipts) +
              " إيصال قبض عميل");
  }
  if (codes > 0) {
    audit(c, std::nullopt, "system", "security_migration",
          "تم تشفير " + std::to_string(codes) + " رمز دخول قديم باستخدام PBKDF2");
  }
  if (backups > 0) {
    audit(c, std::nullopt, "system", "backup_signing",
          "تم توقيع " + std::to_string(backups) + " نسخة احتياطية مركزية للتحقق من سلامتها");
  }
  c.commit();
}

}  // namespace tavek::store
