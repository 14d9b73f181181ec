#pragma once
// The API's three route tables, built once, and the handler over them: what the listener runs for
// every request.
#include <string>

#include "server/config.h"
#include "server/http/core/message.h"
#include "server/http/core/server.h"
#include "server/http/routing/router.h"

namespace tavek::http {

class Handler;

// The routes of each method, in the order they are tested; each table ends with the JSON 404.
const RouteTable& get_routes();
const RouteTable& post_routes();
const RouteTable& put_routes();

// The three tables as the handler's routers for /api/ paths.
void api_get(Handler& handler, const std::string& path);
void api_post(Handler& handler, const std::string& path);
void api_put(Handler& handler, const std::string& path);

// Admission, then the routers inside the error guard or a static page.
void handle_request(const Request& request, Reply& reply);

// The listener's options for serving the API under the configuration: its address, the guards
// against slow and large requests, and the API's body plan.
ServerOptions api_listener_options(const server::ServerConfig& config);

}  // namespace tavek::http
