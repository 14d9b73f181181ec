// The institution's own backups: the list, the manual signed backup, the restore of one backup and
// the safe repair of its data.
#include "server/http/routes/backups.h"

#include <vector>

#include "base/refusal.h"
#include "server/http/core/handler.h"
#include "server/http/routing/gates.h"
#include "server/http/routing/route_frame.h"
#include "server/recovery/backup_restore.h"
#include "server/recovery/safe_repair.h"
#include "server/security/backups.h"
#include "server/store/db.h"
#include "server/store/server_backups.h"
#include "server/store/tenant_accounts.h"

namespace tavek::http {

void client_repair(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  h.json(store::locked_section([&](store::LockedConnection& c) {
    if (!store::tenant_exists(c, tid)) throw Refusal(RefusalKind::NotFound, recovery::kNoTenant);
    return recovery::tenant_safe_repair(c, tid, "tenant");
  }));
}

void client_backup(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  const Json reply =
      store::locked_section([&](store::LockedConnection& c) { return recovery::take_manual_backup(c, tid); });
  h.json(reply);
}

void client_backup_restore(Handler& h, const RouteMatch& m) {
  const std::int64_t tid = *m.tenant_id;
  // Read before the lock: a malformed id never waits for other writers.
  const std::int64_t backup_id = path_id(m, "رقم النسخة الاحتياطية غير صحيح");
  h.json(store::locked_section(
      [&](store::LockedConnection& c) { return recovery::restore_server_backup(c, tid, backup_id); }));
}

void client_backups(Handler& h, const RouteMatch& m) {
  const std::vector<store::Row> rows = store::unlocked_section(
      [&](store::UnlockedConnection& c) { return store::recent_backup_rows(c, *m.tenant_id); });
  Json list = Json::array();
  for (const store::Row& row : rows) list.push_back(security::backup_list_item(row));
  Json reply = Json::object();
  reply["backups"] = std::move(list);
  h.json(reply);
}

}  // namespace tavek::http
