#pragma once
// The institution's own routes: the health report, its session and data, the whole-document save
// and its beacon, its activity, diagnostics and legal acceptance, and its mobile-access switch.
// Each is thin: its gate, its id, the lock where it holds one, a connection, the domain calls, the
// commit and the reply, written after the connection (and then the lock) is released.
#include "base/json_text.h"
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

// The health report that the launcher and the updater poll.
Json health_report();

void health(Handler& h, const RouteMatch& m);
void client_session(Handler& h, const RouteMatch& m);            // institution
void client_data(Handler& h, const RouteMatch& m);               // institution
void client_activity(Handler& h, const RouteMatch& m);           // institution
void client_diagnostics(Handler& h, const RouteMatch& m);        // institution
void client_legal(Handler& h, const RouteMatch& m);              // institution
void client_legal_accept(Handler& h, const RouteMatch& m);       // institution
void client_mobile_access(Handler& h, const RouteMatch& m);      // institution
void client_mobile_access_set(Handler& h, const RouteMatch& m);  // institution
// The whole-document save; revision conflicts are answered 409. The document is moved out of the
// body, not copied.
void client_data_save(Handler& h, RouteMatch& m);  // institution
// The data-save beacon: the page's last save as it closes. It cannot set headers, so the institution
// session comes in the body, and a revision conflict is an ordinary reply the page can still read.
void client_beacon(Handler& h, const RouteMatch& m);

}  // namespace tavek::http
