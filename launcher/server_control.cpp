/*
 * Prepares the server's environment, finds a port for it, starts it and stops it. Settings travel
 * through environment variables: apply_production_client_defaults changes the launcher's own
 * environment, and start_server copies that environment for the child, so defaults must be applied
 * before the start to reach the server. The port search only probes; the chosen number and address
 * are handed on to start_server by the caller.
 */
#include "launcher/server_control.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "base/text.h"

#ifndef TAVEK_TECH_GATEWAY_ENDPOINT
#error "TAVEK_TECH_GATEWAY_ENDPOINT must be set by the build"
#endif

namespace tavek::launcher {

namespace {

std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

const char* tech_gateway_endpoint() { return TAVEK_TECH_GATEWAY_ENDPOINT; }

void apply_production_client_defaults(const std::string& page) {
  // An unset profile reads as empty and counts as normal, so a plain launch gets the defaults,
  // while " Normal " is accepted too.
  const std::string profile = text::lower(text::trim(env_text("TAVEK_RUN_PROFILE")));
  if (page != "client" || !(profile.empty() || profile == "normal")) return;
  const std::pair<const char*, const char*> defaults[] = {
      {"TAVEK_RUN_PROFILE", "normal"},
      {"TAVEK_FORCE_LOCAL", "1"},
      {"TAVEK_NETWORK_MODE", "local"},
      {"TAVEK_TECH_GATEWAY_URL", tech_gateway_endpoint()},
      {"TAVEK_PUBLIC_URL", tech_gateway_endpoint()},
  };
  for (const auto& [name, value] : defaults) {
    // Overwriting is requested because the variable may exist but be blank; with 0 as the last
    // argument, setenv would keep the blank value.
    if (text::trim(env_text(name)).empty()) ::setenv(name, value, 1);
  }
}

bool env_true(const char* name) {
  const std::string v = text::lower(text::trim(env_text(name)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool port_free(int port, const std::string& bind_host) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const int one = 1;
  // Each step runs only if the one before succeeded, so text that is not an IPv4 address reports
  // the port as not free. The socket is closed again straight away, so the answer holds only for
  // the moment of the call.
  bool ok = ::inet_pton(AF_INET, bind_host.c_str(), &a.sin_addr) == 1 &&
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
            ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::optional<int> choose_free_port(const std::string& bind_host) {
  for (int port = PRIMARY_PORT; port <= LAST_PORT; ++port) {
    if (port_free(port, bind_host)) return port;
  }
  return std::nullopt;
}

std::vector<std::string> server_command(const Installation& inst) {
  return {(inst.BASE / SERVER_PROGRAM).string()};
}

platform::Child start_server(const Installation& inst, int port, const std::string& bind_host) {
  platform::Environment env = platform::current_environment();
  env["TAVEK_PORT"] = std::to_string(port);
  env["TAVEK_HOST"] = bind_host;
  // Derived from the address and written over any inherited value, so a "local" left by the client
  // defaults cannot contradict a network-wide bind.
  env["TAVEK_NETWORK_MODE"] = bind_host == SERVER_BIND_HOST ? "lan" : "local";
  platform::ChildOptions o;
  o.argv = server_command(inst);
  o.cwd = inst.BASE;
  o.env = std::move(env);
  o.stderr_log = inst.file(ERROR_LOG);
  o.new_process_group = true;
  return platform::Child::start(o);
}

void stop_proc(platform::Child* proc) noexcept {
  if (!proc) return;
  try {
    if (proc->poll()) return;
    proc->terminate();
    // The forced kill is reached only when the wait ran out without an exit status.
    if (!proc->wait(kStopWait)) proc->kill();
  } catch (...) {
  }
}

std::string exit_status(platform::Child& proc) {
  auto status = proc.poll();
  // Tests whether a status exists, not its value: a server that ended with 0 gives "0", not
  // "None".
  return status ? std::to_string(*status) : std::string("None");
}

}  // namespace tavek::launcher
