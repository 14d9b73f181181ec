#pragma once
// The institution's two single-setting POST routes: the acceptance of the current legal policies and
// the mobile-access switch with the public address of the technician portal. Neither takes the
// process-wide lock; each works on a connection of its own.
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

void client_legal_accept(Handler& h, const RouteMatch& m);       // institution
void client_mobile_access_set(Handler& h, const RouteMatch& m);  // institution

}  // namespace tavek::http
