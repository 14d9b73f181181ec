#pragma once
// The POST routes of sign-in and accounts: the institution's sign-in, sign-out and access-code
// change, the technician's sign-in and sign-out, the owner's sign-in, sign-out and key change, the
// owner's tenant accounts (creation, safe repair, the action path), and the data-save beacon, whose
// institution session comes in its body. The route table runs each route's gate before it.
#include <functional>

#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_login(Handler& h, const RouteMatch& m);
void client_change_access_code(Handler& h, const RouteMatch& m);  // institution
void client_logout(Handler& h, const RouteMatch& m);

void tech_login(Handler& h, const RouteMatch& m);
void tech_logout(Handler& h, const RouteMatch& m);

void client_beacon(Handler& h, const RouteMatch& m);  // institution session named by the body

void admin_login(Handler& h, const RouteMatch& m);
void admin_change_owner_key(Handler& h, const RouteMatch& m);  // owner
void admin_logout(Handler& h, const RouteMatch& m);

void admin_tenant_repair(Handler& h, const RouteMatch& m);  // owner
void admin_create_tenant(Handler& h, const RouteMatch& m);  // owner
void admin_tenant_action(Handler& h, const RouteMatch& m);  // owner

namespace detail {
// Runs between the technician sign-in's password test and its second locked section (tests change
// the account there); empty by default.
void set_between_tech_sign_in_sections(std::function<void()> hook);
}  // namespace detail

}  // namespace tavek::http
