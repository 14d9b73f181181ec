#include "server/recovery/backup_restore.h"

#include <exception>
#include <optional>
#include <utility>

#include "base/refusal.h"
#include "base/value.h"
#include "server/security/backups.h"
#include "server/store/audit.h"
#include "server/store/client_validation.h"
#include "server/store/financial_rules.h"
#include "server/store/restored_ledger.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_data.h"
#include "server/technicians/accounts.h"

namespace tavek::recovery {

namespace {

[[noreturn]] void refuse(RefusalKind kind, const std::string& message) { throw Refusal(kind, message); }

// The stored revision as the audit detail writes it: plain decimal for an integer.
std::string revision_text(const Json& revision) {
  if (revision.is_number_integer()) return std::to_string(revision.get<std::int64_t>());
  return value::text_form(revision);
}

// The stored ledger survives the restore (it only ever grows), and the document it gives back then
// passes the checks of a save: its shape again, since it may have grown, and the ledger rules.
store::KeptLedger keep_ledger(store::LockedConnection& c, std::int64_t tenant_id, const Json& current,
                              Json& restored) {
  const store::KeptLedger kept = store::keep_current_ledger(current, restored);
  if (kept.total() > 0) {
    if (const Check check = store::validate_client_payload(restored); !check.ok)
      refuse(RefusalKind::Invalid, kRestoreStopped + check.message);
  }
  if (const Check rules = store::validate_customer_financial_transition(c, tenant_id, restored); !rules.ok)
    refuse(RefusalKind::Conflict, kRestoreStopped + rules.message);
  return kept;
}

std::string restore_detail(std::int64_t backup_id, const Json& revision, const store::KeptLedger& kept) {
  std::string detail = "تمت استعادة النسخة المركزية #" + std::to_string(backup_id) + " (مراجعة محفوظة " +
                       revision_text(revision) + ")؛ أنشئت نسخة أمان تلقائية قبل الاستعادة";
  if (kept.total() == 0) return detail;
  return detail + "؛ بقيت السجلات المالية المحفوظة كما هي: إيصالات وسندات تصحيح " +
         std::to_string(kept.receipts) + "، عقود منتهية " + std::to_string(kept.contracts) +
         "، سجلات مرتبطة بها " + std::to_string(kept.linked);
}

}  // namespace

Json take_manual_backup(store::LockedConnection& c, std::int64_t tenant_id) {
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

Json restore_server_backup(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t backup_id) {
  if (!c.query_one("SELECT id FROM tenants WHERE id=?", Json::array({tenant_id})))
    refuse(RefusalKind::NotFound, kNoTenant);
  const std::optional<store::Row> row = c.query_one("SELECT * FROM server_backups WHERE id=? AND tenant_id=?",
                                                    Json::array({backup_id, tenant_id}));
  if (!row) refuse(RefusalKind::NotFound, kNoBackup);
  if (!security::verify_backup_integrity(*row)) {
    store::audit(c, tenant_id, "security", "backup_integrity_failed",
                 "تم منع استعادة النسخة #" + std::to_string(backup_id) + " لفشل التحقق من سلامتها");
    // The audit row of the refused attempt stays.
    throw Refusal(RefusalKind::Conflict, kBackupTampered).keeping_work();
  }
  Json restored;
  try {
    const Json& text = row->at("data_json");
    if (!text.is_string()) refuse(RefusalKind::Invalid, kBackupDamaged);
    restored = json::parse(text.get<std::string>());
  } catch (const std::exception&) {
    refuse(RefusalKind::Invalid, kBackupDamaged);
  }
  if (const Check check = store::validate_client_payload(restored); !check.ok) {
    refuse(RefusalKind::Invalid, kRestoreStopped + check.message);
  }

  store::TenantDocument current = store::load_normalized_data(c, tenant_id);
  const store::KeptLedger kept = keep_ledger(c, tenant_id, current.data, restored);
  store::create_server_backup(c, tenant_id, current.data, current.revision, "pre_restore", "system");
  const store::PersistResult stored = store::persist_normalized_data(c, tenant_id, restored);
  technicians::sync_tech_accounts(c, tenant_id, restored);
  store::prune_server_backups(c, tenant_id);
  store::audit(c, tenant_id, "tenant", "restore", restore_detail(backup_id, row->at("revision"), kept));

  Json reply = Json::object();
  reply["ok"] = true;
  reply["backupId"] = backup_id;
  reply["revision"] = stored.revision;
  reply["updatedAt"] = stored.stamp;
  reply["data"] = store::load_normalized_data(c, tenant_id).data;
  return reply;
}

}  // namespace tavek::recovery
