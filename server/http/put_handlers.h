#pragma once
// The PUT routes. Each is thin: its gate and id have passed in the table, then the body as an
// object, the domain call and the reply.
#include "server/http/router.h"

namespace tavek::http::put_handlers {

// The institution's whole-document save; revision conflicts are answered 409.
void client_data(Handler& h, RouteMatch& m);

}  // namespace tavek::http::put_handlers
