#pragma once
// The GET routes of the health report, the institution's reads and the owner's reads. Each route is
// thin: its gate, its id, the lock where it holds one, a connection, the domain calls, the commit and
// the reply, written after the connection (and then the lock) is released.
#include "base/json_text.h"
#include "server/http/routing/router.h"

namespace tavek::http {

// The health report that the launcher and the updater poll.
Json health_report();

namespace read_routes {

void health(Handler& h, const RouteMatch& m);
void client_update(Handler& h, const RouteMatch& m);
void client_session(Handler& h, const RouteMatch& m);
void client_data(Handler& h, const RouteMatch& m);
void client_mobile_access(Handler& h, const RouteMatch& m);
void client_backups(Handler& h, const RouteMatch& m);
void client_activity(Handler& h, const RouteMatch& m);
void client_diagnostics(Handler& h, const RouteMatch& m);
void client_legal(Handler& h, const RouteMatch& m);
void admin_tenant_diagnostics(Handler& h, const RouteMatch& m);
void admin_tenant_einvoice_status(Handler& h, const RouteMatch& m);
void admin_overview(Handler& h, const RouteMatch& m);

}  // namespace read_routes

}  // namespace tavek::http
