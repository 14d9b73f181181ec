#pragma once
// The routes of sign-in and accounts: the institution's sign-in, sign-out and access-code change,
// the technician's sign-in and sign-out, and the owner's sign-in, sign-out and key change. The route
// table runs each route's gate before it.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_login(Handler& h, const RouteMatch& m);
void client_change_access_code(Handler& h, const RouteMatch& m);  // institution
void client_logout(Handler& h, const RouteMatch& m);

void tech_login(Handler& h, const RouteMatch& m);
void tech_logout(Handler& h, const RouteMatch& m);

void admin_login(Handler& h, const RouteMatch& m);
void admin_change_owner_key(Handler& h, const RouteMatch& m);  // owner
void admin_logout(Handler& h, const RouteMatch& m);

}  // namespace tavek::http
