#include "server/recovery/backup_restore.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/value.h"
#include "server/security/backups.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"

namespace tavek::recovery {

namespace {

RestoreOutcome refusal(int status, std::string message) {
  RestoreOutcome out;
  out.status = status;
  out.error = std::move(message);
  return out;
}

// The stored revision as the audit detail writes it: plain decimal for an integer.
std::string revision_text(const Json& revision) {
  if (revision.is_number_integer()) return std::to_string(revision.get<std::int64_t>());
  return value::text_form(revision);
}

}  // namespace

Json take_manual_backup(store::Connection& c, std::int64_t tenant_id) {
  store::TenantDocument doc = store::load_normalized_data(c, tenant_id);
  const auto [id, created_at] =
      store::create_server_backup(c, tenant_id, doc.data, doc.revision, "manual", "tenant");
  store::prune_server_backups(c, tenant_id);
  store::audit(c, tenant_id, "tenant", "backup",
               "تم إنشاء نسخة احتياطية مركزية موقعة عند المراجعة " + std::to_string(doc.revision));
  Json out = Json::object();
  out["ok"] = true;
  out["backupId"] = id;
  out["createdAt"] = created_at;
  out["revision"] = doc.revision;
  out["data"] = std::move(doc.data);
  out["integrity"] = security::kBackupVerified;
  return out;
}

RestoreOutcome restore_server_backup(store::Connection& c, std::int64_t tenant_id, std::int64_t backup_id) {
  if (!c.query_one("SELECT id FROM tenants WHERE id=?", Json::array({tenant_id}))) {
    return refusal(404, kNoTenant);
  }
  const std::optional<store::Row> row = c.query_one("SELECT * FROM server_backups WHERE id=? AND tenant_id=?",
                                                    Json::array({backup_id, tenant_id}));
  if (!row) return refusal(404, kNoBackup);
  if (!security::verify_backup_integrity(*row)) {
    store::audit(c, tenant_id, "security", "backup_integrity_failed",
                 "تم منع استعادة النسخة #" + std::to_string(backup_id) + " لفشل التحقق من سلامتها");
    return refusal(409, kBackupTampered);
  }
  Json restored;
  try {
    const Json& text = row->at("data_json");
    if (!text.is_string()) return refusal(400, kBackupDamaged);
    restored = json::parse(text.get<std::string>());
  } catch (const std::exception&) {
    return refusal(400, kBackupDamaged);
  }
  if (const Check check = store::validate_client_payload(restored); !check.ok) {
    return refusal(400, kRestoreStopped + check.message);
  }

  store::TenantDocument current = store::load_normalized_data(c, tenant_id);
  store::create_server_backup(c, tenant_id, current.data, current.revision, "pre_restore", "system");
  const store::PersistResult stored = store::persist_normalized_data(c, tenant_id, restored);
  technicians::sync_tech_accounts(c, tenant_id, restored);
  store::prune_server_backups(c, tenant_id);
  store::audit(c, tenant_id, "tenant", "restore",
               "تمت استعادة النسخة المركزية #" + std::to_string(backup_id) + " (مراجعة محفوظة " +
                   revision_text(row->at("revision")) + ")؛ أنشئت نسخة أمان تلقائية قبل الاستعادة");

  RestoreOutcome out;
  out.reply = Json::object();
  out.reply["ok"] = true;
  out.reply["backupId"] = backup_id;
  out.reply["revision"] = stored.revision;
  out.reply["updatedAt"] = stored.stamp;
  out.reply["data"] = store::load_normalized_data(c, tenant_id).data;
  return out;
}

}  // namespace tavek::recovery
