#pragma once
// The POST routes of sign-in and accounts: the institution's sign-in, sign-out and access-code
// change, the owner's sign-in, sign-out and key change, and the owner's tenant accounts (creation,
// safe repair, the action path). The route table runs each route's gate before it.
#include "server/http/router.h"

namespace tavek::http {

class Handler;

void client_login(Handler& h, const RouteMatch& m);
void client_change_access_code(Handler& h, const RouteMatch& m);  // institution
void client_logout(Handler& h, const RouteMatch& m);

void admin_login(Handler& h, const RouteMatch& m);
void admin_change_owner_key(Handler& h, const RouteMatch& m);  // owner
void admin_logout(Handler& h, const RouteMatch& m);

void admin_tenant_repair(Handler& h, const RouteMatch& m);  // owner
void admin_create_tenant(Handler& h, const RouteMatch& m);  // owner
void admin_tenant_action(Handler& h, const RouteMatch& m);  // owner

}  // namespace tavek::http
