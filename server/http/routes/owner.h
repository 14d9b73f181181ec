#pragma once
// The owner's routes: the overview of every tenant, one tenant's diagnostics and e-invoicing status,
// and the tenant accounts: creation, the owner's edit, the safe repair and the action path. The
// route table runs the owner gate before each.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void admin_overview(Handler& h, const RouteMatch& m);
void admin_tenant_diagnostics(Handler& h, const RouteMatch& m);
void admin_tenant_einvoice_status(Handler& h, const RouteMatch& m);
void admin_create_tenant(Handler& h, const RouteMatch& m);
// The owner's edit of one institution (the id is the last piece, a whole number).
void admin_tenant_edit(Handler& h, RouteMatch& m);
void admin_tenant_repair(Handler& h, const RouteMatch& m);
void admin_tenant_action(Handler& h, const RouteMatch& m);

}  // namespace tavek::http
