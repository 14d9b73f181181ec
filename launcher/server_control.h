#pragma once
// The server program as a process: the client page's production defaults, the free-port search, the
// start with its settings in the environment and its standard error appended to ERROR_LOG, and the
// stop of a server that never became healthy.
#include <optional>
#include <string>
#include <vector>

#include "launcher/installation.h"
#include "platform/process.h"

namespace tavek::launcher {

inline constexpr double kStopWait = 1.2;

// The technicians' gateway address given to an installed copy (a build setting).
const char* tech_gateway_endpoint();

// For the client page under the normal run profile, fills TAVEK_RUN_PROFILE, TAVEK_FORCE_LOCAL,
// TAVEK_NETWORK_MODE, TAVEK_TECH_GATEWAY_URL and TAVEK_PUBLIC_URL in this process's environment
// wherever they are unset, empty or only white space. Any other page or profile: nothing.
void apply_production_client_defaults(const std::string& page);

// The variable, trimmed and lower-cased, is "1", "true", "yes" or "on".
bool env_true(const char* name);

// The port can be bound on that IPv4 address now. SO_REUSEADDR is set as the server's own bind sets
// it, so connections left in TIME_WAIT do not keep a port busy while any bound socket does. Throws
// std::system_error when no socket can be created at all.
bool port_free(int port, const std::string& bind_host = SERVER_BIND_HOST);
// The first free port of 8765..8790, or nothing.
std::optional<int> choose_free_port(const std::string& bind_host = SERVER_BIND_HOST);

// BASE/TavekProServer, with no arguments.
std::vector<std::string> server_command(const Installation& inst);

// Starts the server in BASE with TAVEK_PORT, TAVEK_HOST and TAVEK_NETWORK_MODE ("lan" exactly for
// 0.0.0.0) over a copy of this environment; standard input and output on /dev/null, standard error
// appended to ERROR_LOG, in a process group of its own so that a Ctrl+C in the launcher's terminal
// spares it. Throws platform::ProcessError when the log cannot be opened or nothing starts.
platform::Child start_server(const Installation& inst, int port,
                             const std::string& bind_host = SERVER_BIND_HOST);

// SIGTERM, then SIGKILL when it has not ended after 1.2 s; nothing for an ended process or none.
void stop_proc(platform::Child* proc) noexcept;

// "None" while the process runs, else its exit status ("-9" for one ended by SIGKILL).
std::string exit_status(platform::Child& proc);

}  // namespace tavek::launcher
