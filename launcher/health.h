#pragma once
// The handshake with a server: GET /api/health on 127.0.0.1, accepted only when the report names this
// installation (version, build, folder identity and run profile). Whatever listens on a port is
// read, so each probe is bounded: every wait by its time-out, the body by 1 MiB and the whole
// exchange by one second; past any of them there is no answer.
#include <optional>
#include <string>

#include "base/http_client.h"
#include "base/json_text.h"
#include "launcher/installation.h"
#include "platform/process.h"

namespace tavek::launcher {

inline constexpr double kDefaultProbeTimeout = 0.18;
inline constexpr double kWaitProbeTimeout = 0.15;
inline constexpr double kWaitPause = 0.07;
inline constexpr double kDefaultWait = 4.0;
inline constexpr std::size_t kHealthBodyCap = 1024 * 1024;
inline constexpr std::int64_t kProbeTotalMs = 1000;

// A GET straight to the address (never through a proxy); the time-out bounds the connection and each
// wait for data. Throws http_client::Error for a transport failure, a body past the cap or a status
// outside 200..299.
http_client::Reply direct_urlopen(const std::string& url, double timeout = kDefaultProbeTimeout);

// The JSON value of a 200 answer from the port, whatever its type; nothing for every failure.
std::optional<Json> get_health(int port, double timeout = kDefaultProbeTimeout) noexcept;

// TAVEK_RUN_PROFILE trimmed and lower-cased, "normal" when that leaves nothing; read at every call.
std::string expected_run_profile();

// True only for an object naming this version, build, identity and run profile.
bool health_is_current_instance(const std::optional<Json>& h, const Installation& inst);

// Probes the port until it answers as this instance (that answer), the process ends or the time is
// up (nothing). A wait of zero or less probes nothing.
std::optional<Json> wait_health(const Installation& inst, platform::Child& proc, int port,
                                double seconds = kDefaultWait);

}  // namespace tavek::launcher
