#pragma once
// Carries one request that came through the technicians' gateway to the server's own listener on
// 127.0.0.1 and hands the answer back. Only the routes that the server opens to devices outside the
// computer may be reached, and only by a path that every reader (this list, libcurl, the router)
// reads the same way. Each call carries the process's relay marker, so the server counts the request
// as coming from outside the computer: its own remote allow-list, each institution's mobile-access
// switch and a login throttle apart from the computer's own apply to everything relayed.
// Must not be called while holding the process-wide lock: the route it reaches takes that lock on
// another thread.
#include <string>
#include <string_view>

#include "base/json_text.h"
#include "server/technicians/relay_answer.h"

namespace tavek::technicians {

inline constexpr const char* kRelayMarkerHeader = "X-Tavek-Relay";
inline constexpr std::size_t kRelayAnswerCap = 16777216;

// The marker's value: random, made once per process, kept in memory only.
const std::string& tech_bridge_relay_marker();
// Constant-time comparison with the marker; false for anything else, "" included.
bool tech_bridge_relay_marker_matches(std::string_view value);

// The relayed item (a JSON object; anything else throws std::invalid_argument) run against the
// server's own port; refusals and transport failures come back as answers of their own.
RelayAnswer tech_bridge_local_call(const Json& item);

// True when the relayed path is a plain absolute path that no reader can take for another.
bool tech_bridge_relay_path_safe(std::string_view path);
// The relay's route allow-list, on the path without its query and the upper-cased method.
bool tech_bridge_relay_route_allowed(std::string_view path, std::string_view method);
// A relayed alert poll with its wait cut to `cap` seconds, a wait that does not read counting as
// the cap, and a since the alert route cannot read relayed as 0, so the route keeps to the cap.
std::string tech_bridge_cap_alert_wait(const std::string& path, double cap);

}  // namespace tavek::technicians
