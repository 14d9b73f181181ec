#pragma once
// The technicians' gateway bridge as the rest of the server sees it: one runtime record in memory
// (tech_bridge_state().runtime under its own lock), the rule that says whether the bridge
// is enabled, the check that a gateway address may be used, and the status the institution sees
// beside its mobile-access settings. Every read is a snapshot and every write one guarded update;
// the record's lock is never held while the credential provider, the gateway or the server's own
// port is called.
//
// The record's fields: token (the gateway credential), tenant (the identity object), bridgeToken,
// connected, lastError, lastRegisterAt, lastPollAt.
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/json_text.h"
#include "base/sync.h"

namespace tavek::technicians {

// The bridge's run-time state; a fresh start (and an installed configuration) gives the slots
// TECH_GATEWAY_MAX_INFLIGHT and the record its empty fields. The bridge's wake event is network's
// (network::tech_bridge_wake), whose mobile-access switch sets it.
struct TechBridgeState {
  TechBridgeState();
  void reset();

  // Relayed requests in flight.
  sync::BoundedSemaphore slots{24};
  sync::Event stop;
  std::recursive_mutex runtime_lock;
  Json runtime;
};
TechBridgeState& tech_bridge_state();

inline constexpr std::size_t kBridgeErrorLength = 240;

// True when a gateway address is configured.
bool tech_gateway_enabled();

// {configured, enabled, connected, credentialReady, tenantReady, tenantCode, lastRegisterAt,
// lastPollAt, lastError}. May fill the record from the credential provider. A failing identity read
// shows as tenantReady false with an empty tenantCode rather than failing the status.
Json tech_bridge_status();

namespace detail {

// Stores each member of `fields` whose name is a field of the record; other names are ignored.
void tech_bridge_runtime_update(const Json& fields);
// A copy of the record, taken under its lock.
Json tech_bridge_runtime_snapshot();

// The gateway credential and the tenant identity: what the record holds, completed from the
// provider where it lacks them (a credential read failure counts as none; an identity read failure
// is thrown), then stored back when either is not empty.
std::pair<std::string, Json> tech_bridge_authority_context();

// Waits until the wake event is set or max(0.2, seconds) have passed, then clears the event.
void tech_bridge_wait(double seconds = 5);

// https with any host; http only to localhost, 127.0.0.1 or ::1; anything else, or a URL that does
// not parse, is refused. Never throws.
bool tech_gateway_http_allowed(std::string_view url);

}  // namespace detail

}  // namespace tavek::technicians
