#pragma once
// Which requests the server takes at all, before any route or page: the Host check, the Origin
// check of writes, and the allow-list of what other devices may reach. A refused request never
// reaches a router, a page or the database beyond the mobile-access switch.
#include <string>
#include <string_view>

#include "server/http/core/message.h"

namespace tavek::http {

class Handler;

// The host of a Host-style header value: bracketed IPv6 without brackets, otherwise the text before
// the last ":"; lower case, trailing dots removed.
std::string header_host_name(std::string_view value, bool trim_after_port = false);

bool socket_is_loopback(const Request& request);
// The first X-Forwarded-Host of a loopback peer (a proxy on this computer), "" otherwise.
std::string forwarded_host(const Request& request);
// The host of the Host header, "" without one.
std::string host_name(const Request& request);
// Addressed to the configured public address, directly or through a proxy on this computer.
bool is_public_gateway_request(const Request& request);
// A request the technicians' bridge relayed from the gateway: loopback peer, exact marker.
bool is_relayed_request(const Request& request);
// A loopback peer that is neither the bridge's relay nor addressed to the public gateway.
bool is_local_request(const Request& request, bool relayed);

bool request_host_allowed(const Request& request);
// No Origin, or one whose host is the request's (forwarded) host.
bool origin_allowed(const Request& request);
// The allow-list for other devices: a local request reaches everything; the logo and the legal page
// are always open; while any institution has mobile access on, the technician and mobile
// institution pages and the API paths that the gateway relay takes too (network/remote_paths.h)
// are open.
bool remote_route_allowed(const Handler& handler, std::string_view path, std::string_view method);
// The refusal of such a path: {"error"} 403 under /api/, the refusal page otherwise.
void deny_remote(Handler& handler, std::string_view path);

}  // namespace tavek::http
