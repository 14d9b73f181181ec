#pragma once
// The API paths that devices beyond this computer reach, and the one among them with an id in it
// outside the technicians' own routes: the work-order assignment action. The HTTP layer's
// allow-list for other devices, the gateway relay's allow-list and the POST route table all take
// them from here, so no two of them can disagree about which paths are open.
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/url_parts.h"

namespace tavek::network {

inline constexpr std::string_view kOrderActionPrefix = "/api/client/orders/";
inline constexpr std::string_view kOrderActionSuffix = "/assignment-action";

// The order id of /api/client/orders/<id>/assignment-action (an id without "/"); none for any other
// path.
inline std::optional<std::string_view> order_action_id(std::string_view path) {
  return url::piece_between(path, kOrderActionPrefix, kOrderActionSuffix);
}

// Whether another device may use the API path (without its query) with the method, while mobile
// access is on: the technicians' API with GET, POST and PUT, the institution's sign-in and sign-out
// with POST, its session and data with GET, and the order assignment action with POST.
inline bool remote_api_route_allowed(std::string_view p, std::string_view m) {
  if (text::starts_with(p, "/api/tech/")) return m == "GET" || m == "POST" || m == "PUT";
  if (p == "/api/client/login" || p == "/api/client/logout") return m == "POST";
  if (p == "/api/client/session" || p == "/api/client/data") return m == "GET";
  return m == "POST" && order_action_id(p).has_value();
}

}  // namespace tavek::network
