#pragma once
// The institution's own backups: the list, the manual signed backup, the restore of one backup and
// the safe repair of its data. The route table runs the institution gate before each; each but the
// list does its work in one locked section.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_backups(Handler& h, const RouteMatch& m);         // institution
void client_repair(Handler& h, const RouteMatch& m);          // institution
void client_backup(Handler& h, const RouteMatch& m);          // institution
void client_backup_restore(Handler& h, const RouteMatch& m);  // institution

}  // namespace tavek::http
