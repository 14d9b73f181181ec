#pragma once
// The institution's PDF printing and update start. Unlike every other POST route they check the
// session before the body is read, so the table puts them in front of its body reading; each reads
// its own body after the gate.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_render_pdf(Handler& h, RouteMatch& m);      // institution
void client_update_install(Handler& h, RouteMatch& m);  // institution

}  // namespace tavek::http
