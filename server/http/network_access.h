#pragma once
// The mobile-access summary that the settings page and the start-up banner show: the stored network
// settings (server/network) with the technicians' bridge status beside them.
#include <cstdint>
#include <optional>

#include "base/json_text.h"
#include "server/network/network_settings.h"

namespace tavek::http {

// The settings live below the technicians; the HTTP layer keeps its own names for them.
using network::configured_public_url;
using network::mobile_access_enabled;
using network::NetworkProbe;
using network::set_configured_public_url;
using network::set_mobile_access;
using network::set_network_probe;
using network::validate_public_url;
namespace detail {
using network::detail::is_lan_candidate;
using network::detail::legacy_mobile_access_enabled;
using network::detail::private_lan_ip;
using network::detail::public_url_host;
using network::detail::write_mobile_access_cache;
}  // namespace detail

// With a gateway configured, `relayStatus` is the bridge's live status; without one, the same nine
// members, every flag false and every text empty.
Json mobile_access_info(std::optional<std::int64_t> tenant_id = std::nullopt);

}  // namespace tavek::http
