#pragma once
// What the security operations read of the request being served. The request handler fills one of
// these per request, so throttling and sessions never depend on the HTTP layer itself.
#include <functional>
#include <string>
#include <string_view>

namespace tavek::security {

struct RequestView {
  // A request header by name, matched without regard to letter case; "" when absent.
  std::function<std::string(std::string_view)> header;
  // Host part of the connection's peer address; "" when unknown.
  std::string peer_host;
  // The request target exactly as the request line gave it (query string included).
  std::string target;
  // Carried here from the technicians' gateway by the bridge: remote, although its peer is loopback.
  bool relayed = false;

  std::string header_value(std::string_view name) const { return header ? header(name) : std::string(); }
};

}  // namespace tavek::security
