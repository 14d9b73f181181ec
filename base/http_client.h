#pragma once
// The one outbound HTTP client of every program: one libcurl handle per call, nothing kept between
// calls. A call never follows a redirect (the reply comes back as it is), always verifies TLS peers
// and host names (against the system's trust store or a given CA file), sends the path exactly as
// written, never sends "Expect: 100-continue" and never raises signals. Time limits are in
// milliseconds: one for connecting (TLS handshake included) and one for a stall, the longest time no
// byte may move in either direction once connected, so a slow but steady answer is not cut while a
// silent peer is. A reply body is read up to its cap; what lies beyond is left unread and the reply
// is marked cut.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::http_client {

struct Header {
  std::string name;
  std::string value;
};

enum class Proxy {
  // The usual proxy variables of the environment (http_proxy, https_proxy, no_proxy); loopback
  // hosts (127.0.0.0/8, localhost, ::1) never go through a proxy.
  Environment,
  // Always a direct connection.
  None,
};

// Which address schemes a call may use; anything else is refused before a connection is made.
enum class Schemes {
  HttpOrHttps,
  Https,
  // HTTPS anywhere, plain HTTP only to a loopback host.
  HttpsOrLoopbackHttp,
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  // None: no body; POST, PUT and PATCH then say "Content-Length: 0", so that no peer waits for
  // one. An empty text is a body of zero bytes. Without a Content-Type header of the caller's, none
  // is sent.
  std::optional<std::string> body;
  std::int64_t connect_timeout_ms = 10000;
  std::int64_t idle_timeout_ms = 30000;
  // The whole exchange; 0: no limit beyond the two above.
  std::int64_t total_timeout_ms = 0;
  std::size_t body_cap = 16 * 1024 * 1024;
  // The cap of an answer whose status is not 2xx, when smaller (a failure text needs little).
  std::size_t error_body_cap = static_cast<std::size_t>(-1);
  // A PEM bundle trusted instead of the system's store; empty: the system's store.
  std::string ca_file;
  Proxy proxy = Proxy::Environment;
  Schemes schemes = Schemes::HttpOrHttps;
  // Set by another thread to end the call at once (it then fails with "aborted").
  const std::atomic<bool>* abort = nullptr;
};

struct Reply {
  int status = 0;
  // Headers of the final answer, in the order received (an interim 1xx answer's are dropped).
  std::vector<Header> headers;
  std::string body;
  // True when the body ran past its cap: `body` holds the bytes up to the cap.
  bool cut = false;

  // The first header of that name, compared regardless of letter case; none when absent.
  std::optional<std::string> header(std::string_view name) const;
};

// A transport failure: refused or broken connection, name resolution, TLS, a time-out, an abort, a
// request that cannot be sent as given. The text is libcurl's own where libcurl reports it.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sends the request and reads the answer, whatever its status. Throws Error for every transport
// failure; a header name or value holding CR, LF or NUL is refused before anything is sent.
Reply perform(const Request& request);

// A streamed answer: on_head learns the final status and headers before the first body byte (also
// when the body is empty), then on_data gets the body piece by piece as it arrives. Either returns
// false to end the transfer at once (the reply is then marked cut). An exception thrown by either
// ends the transfer and leaves perform unchanged.
struct BodySink {
  std::function<bool(int status, const std::vector<Header>& headers)> on_head;
  std::function<bool(std::string_view piece)> on_data;
};
// The same exchange with the body handed to the sink instead of kept: the reply's body stays empty
// and body_cap does not apply (the sink decides when enough has come).
Reply perform(const Request& request, const BodySink& sink);

// True for 127.0.0.0/8, "localhost", "::1" (with or without brackets).
bool is_loopback_host(std::string_view host);

}  // namespace tavek::http_client
