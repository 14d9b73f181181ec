#pragma once
// Who can reach this server beyond its own computer: the LAN address, the public HTTPS address of
// the technician portal, the per-institution mobile-access switch with its cache file, and the
// summary the settings page and the start-up banner show. Nothing is cached in memory: every call
// reads the files, the database and the network state afresh.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"

namespace tavek::http {

// How this computer's own addresses are found. The system's probe asks the resolver for the host
// name's IPv4 addresses and lets a UDP socket pick the outgoing interface (no packet is sent);
// tests install their own.
class NetworkProbe {
 public:
  virtual ~NetworkProbe() = default;
  // IPv4 addresses of this computer's host name, in the resolver's order; may throw.
  virtual std::vector<std::string> host_name_addresses() = 0;
  // Local address of the interface that carries the default route; none (or a throw) without one.
  virtual std::optional<std::string> default_route_address() = 0;
};
// nullptr restores the system's probe.
void set_network_probe(std::shared_ptr<NetworkProbe> probe);

// The technician bridge's status record; until the bridge is wired in it reports "not configured".
using BridgeStatusFn = std::function<Json()>;
void set_tech_bridge_status_provider(BridgeStatusFn fn);  // empty restores the default
Json not_configured_bridge_status();

std::string configured_public_url();
std::string validate_public_url(const Json& value);
std::string set_configured_public_url(const Json& value);
bool mobile_access_enabled(std::optional<std::int64_t> tenant_id = std::nullopt);
bool set_mobile_access(std::int64_t tenant_id, const Json& enabled);
Json mobile_access_info(std::optional<std::int64_t> tenant_id = std::nullopt);

namespace detail {
std::string private_lan_ip();
std::string public_url_host();
bool legacy_mobile_access_enabled();
void write_mobile_access_cache(const Json& enabled);
// Private, not loopback, not link-local IPv4 in dotted form.
bool is_lan_candidate(const std::string& text);
}  // namespace detail

}  // namespace tavek::http
