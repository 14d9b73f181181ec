#pragma once
// A tenant's own backups as the institution takes and restores them: the manual signed backup, and
// the restore of a verified backup that first keeps the replaced document as a signed backup of its
// own, so that every restore can be undone. Both work in the caller's locked section and never
// commit: the section commits the whole step or rolls it back.
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::recovery {

inline constexpr const char* kNoTenant = "المؤسسة غير موجودة";
inline constexpr const char* kNoBackup = "النسخة الاحتياطية غير موجودة";
inline constexpr const char* kBackupTampered =
    "تم إيقاف الاستعادة لأن توقيع النسخة الاحتياطية غير صالح أو البيانات تعرضت للتغيير";
inline constexpr const char* kBackupDamaged = "بيانات النسخة الاحتياطية تالفة";
inline constexpr const char* kRestoreStopped = "تم إيقاف الاستعادة: ";

// Signs the tenant's current document as a backup (reason "manual", actor "tenant"), keeps the
// tenant's newest backups and writes the "backup" audit row. Returns {ok, backupId, createdAt,
// revision, data, integrity}. It does not read the tenants row: for a tenant that is gone the
// backup's foreign key fails it.
Json take_manual_backup(store::LockedConnection& c, std::int64_t tenant_id);

// Replaces the tenant's document with the content of one of its verified backups and returns
// {ok, backupId, revision, updatedAt, data}. The stored ledger is not part of what a restore brings
// back: receipts, corrections and terminated contracts that the copy lacks or holds differently stay
// as they are now, with the contracts and clients they point at (store::keep_current_ledger).
// Refuses NotFound for a missing tenant or backup, Invalid for a damaged copy or a document that
// fails the checks and Conflict for one the ledger rules refuse, writing nothing; a backup that
// fails its integrity test refuses Conflict keeping its "security" audit row. On success the
// replaced document is kept as a "pre_restore" backup, the restored one stored under the next
// revision, technician accounts missing from it removed, the backups pruned and the "restore" audit
// row written, saying how many records were kept.
Json restore_server_backup(store::LockedConnection& c, std::int64_t tenant_id, std::int64_t backup_id);

}  // namespace tavek::recovery
