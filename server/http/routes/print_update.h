#pragma once
// The institution's PDF printing, update start and update check. Unlike every other POST route the
// printing and the update start check the session before the body is read: each reads its own body
// after the gate.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_render_pdf(Handler& h, RouteMatch& m);      // institution
void client_update_install(Handler& h, RouteMatch& m);  // institution
void client_update(Handler& h, const RouteMatch& m);    // GET, institution

}  // namespace tavek::http
