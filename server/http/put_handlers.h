#pragma once
// The PUT routes. Each is thin: its gate and id have passed in the table, then the body as an
// object, the domain call and the reply.
#include "server/http/routing/router.h"

namespace tavek::http::put_handlers {

// The institution's whole-document save; revision conflicts are answered 409.
void client_data(Handler& h, RouteMatch& m);
// The institution's account of one of its technicians (the id is the last piece, as text).
void client_tech_account(Handler& h, RouteMatch& m);
// The owner's edit of one institution (the id is the last piece, a whole number).
void admin_tenant(Handler& h, RouteMatch& m);

// The technician's update of one work order (the id is the last piece of the path). The session
// passed the table's gate; a peer that is not local is refused here while the tenant's mobile
// access is off, before any lock is taken. The reply is written once the change is committed.
void tech_order(Handler& h, RouteMatch& m);

}  // namespace tavek::http::put_handlers
