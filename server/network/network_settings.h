#pragma once
// Who can reach this server beyond its own computer, as stored settings: the LAN address, the
// public HTTPS address of the technician portal with its file, and the per-institution mobile-access
// switch with its cache file and the bridge's wake event. Nothing is cached in memory: every call
// reads the files, the database and the network state afresh. The HTTP layer composes its replies
// from these; the technicians' bridge reads them directly.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/sync.h"

namespace tavek::network {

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

// The environment's address, else the stored one; a stored address that leads back to this
// computer counts as none.
std::string configured_public_url();
// The normalised address, "" for none; refuses (ValueError) what is not an https:// root address
// of another computer: localhost, loopback and this computer's LAN address are refused.
std::string validate_public_url(const Json& value);
std::string set_configured_public_url(const Json& value);
// The address as one institution sets it. While the installation serves several institutions the
// address is theirs together: a change refuses Forbidden, and the address in force sent again is
// no change. Otherwise set_configured_public_url.
std::string set_public_url_for_institution(const Json& value, bool shared_installation);
bool mobile_access_enabled(std::optional<std::int64_t> tenant_id = std::nullopt);
// Stores the switch, refreshes the cache file and wakes the bridge worker.
bool set_mobile_access(std::int64_t tenant_id, const Json& enabled);

// The technicians' bridge waits on this between its cycles; the mobile-access switch sets it so the
// bridge looks again at once. A fresh start clears it.
sync::Event& tech_bridge_wake();

// This computer's address in a private network, "" without one: the default route's interface
// first, then the host name's addresses, the first that is private and neither loopback nor
// link-local.
std::string private_lan_ip();
// The host of the configured public address, lower case, without trailing dots; "" without one.
std::string public_url_host();

namespace detail {
void write_mobile_access_cache(const Json& enabled);
// Private, not loopback, not link-local IPv4 in dotted form.
bool is_lan_candidate(const std::string& text);
}  // namespace detail

bool legacy_mobile_access_enabled();

}  // namespace tavek::network
