#pragma once
// The one-step maintenance of one tenant's stored state, framed by two signed backups: plain access
// codes are hashed, plain e-invoicing credentials protected, the production connection locked
// again, SQLite's own optimisation run, the backup list trimmed and one audit row written. It never
// touches the data document or any business record, and refuses outright when the database or its
// relations fail the diagnostics.
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::recovery {

inline constexpr const char* kSafeRepairRefusal =
    "تم إيقاف الإصلاح التلقائي لأن فحص SQLite أو العلاقات لم ينجح. أنشئ نسخة من مجلد البرنامج وراجع قاعدة "
    "البيانات يدويًا قبل أي تعديل.";

// Repairs the tenant on c and returns {ok, checkedAt, backupId, postBackupId, backupAt,
// postBackupAt, changes, actions, before, after, manualItems, safeOnly}. actor ("tenant" or "owner")
// is stored on both backups and the audit row. Throws ValueError "المؤسسة غير موجودة" for an
// unknown tenant, ValueError kSafeRepairRefusal before any write when the quick check or the
// foreign-key check fails, and the protection failure's ValueError when a credential cannot be
// protected; anything else is an internal failure. It never commits or rolls back: the section
// ends the transaction, so the repair is kept whole or not at all.
Json tenant_safe_repair(store::LockedConnection& c, std::int64_t tenant_id, std::string_view actor);

namespace detail {
// Steps that tests replace to see what a failure at that point leaves behind.
struct SafeRepairHooks {
  // Runs just before the first backup, after the diagnostics and the refusal check.
  std::function<void(store::Connection&)> before_first_backup;
  // The optimisation step; by default "PRAGMA optimize".
  std::function<void(store::Connection&)> optimize;
};
SafeRepairHooks& safe_repair_hooks();
}  // namespace detail

}  // namespace tavek::recovery
