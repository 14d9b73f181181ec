#pragma once
// The one path with an id in it that devices beyond this computer reach outside the technicians'
// own routes: the work-order assignment action. The HTTP layer's allow-list for other devices, the
// gateway relay's allow-list and the POST route table all take its shape from here, so no two of
// them can disagree about which paths it covers.
#include <optional>
#include <string_view>

#include "base/url_parts.h"

namespace tavek::network {

inline constexpr std::string_view kOrderActionPrefix = "/api/client/orders/";
inline constexpr std::string_view kOrderActionSuffix = "/assignment-action";

// The order id of /api/client/orders/<id>/assignment-action (an id without "/"); none for any other
// path.
inline std::optional<std::string_view> order_action_id(std::string_view path) {
  return url::piece_between(path, kOrderActionPrefix, kOrderActionSuffix);
}

}  // namespace tavek::network
