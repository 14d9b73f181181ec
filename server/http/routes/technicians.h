#pragma once
// The technicians' routes: the institution's technician accounts and work-order assignment actions,
// and the phone app's session, order list, alert poll, one order's access state, one order and the
// update of one order. The technician routes pass the whole technician gate (gates.h) but the alert
// poll, which stops after the network step: it never waits for the process-wide lock nor opens the
// database.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_tech_accounts(Handler& h, const RouteMatch& m);
void tech_session(Handler& h, const RouteMatch& m);
void tech_orders(Handler& h, const RouteMatch& m);
void tech_alerts(Handler& h, const RouteMatch& m);
void tech_order_access(Handler& h, const RouteMatch& m);
void tech_order_detail(Handler& h, const RouteMatch& m);

// POST /api/client/orders/<id>/assignment-action (institution).
void client_order_assignment_action(Handler& h, const RouteMatch& m);
// The institution's account of one of its technicians (the id is the last piece, as text).
void client_tech_account(Handler& h, RouteMatch& m);
// The technician's update of one work order (the id is the last piece of the path). The session
// passed the table's gate; a peer that is not local is refused here while the tenant's mobile
// access is off, before any lock is taken. The reply is written once the change is committed.
void tech_order_update(Handler& h, RouteMatch& m);

}  // namespace tavek::http
