#pragma once
// The HTTP listener. Each accepted connection is served on a thread of its own, taken from a pool of
// idle threads (a thread is created only when none is idle), so a long poll never holds up other
// requests and thread creation is not paid per request. One request per connection; the reply is
// sent as the handler wrote it (HTTP/1.0, headers in order, duplicates kept) and the connection is
// closed. Request parsing and reply writing use Boost.Beast, which only server.cpp includes.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/config.h"
#include "server/http/core/message.h"

namespace tavek::http {

struct ServerOptions {
  std::string host = "127.0.0.1";      // IPv4 address or name
  std::int64_t port = 0;               // 0: the system picks a free port
  double header_timeout_seconds = 20;  // request line and headers must arrive within this time
  double body_idle_seconds = 60;       // a body read may stay silent this long
  std::size_t max_request_line = server::MAX_REQUEST_LINE;
  std::size_t max_header_line = 65536;
  std::size_t max_headers = 100;
  // Safety cap on connection threads; when every thread is busy at the cap, accepting waits.
  std::size_t max_threads = 4096;
  // An idle pooled thread ends after this long without work.
  double idle_thread_seconds = 120;
};

// Writes a reply that the listener produces itself (malformed request, oversized request line or
// headers). The handler's version adds its common headers; the default is a bare page.
using ErrorReplyFn =
    std::function<void(const Request& partial, Reply& reply, int status, const std::string& reason)>;
using HandlerFn = std::function<void(const Request& request, Reply& reply)>;
// Where failures that escape the handler are reported (default: standard error).
using FailureFn = std::function<void(const Request& request, const std::string& what)>;

class Server {
 public:
  // Binds and listens at once; throws std::system_error when the address cannot be bound and
  // std::out_of_range for a port outside 0..65535. Ignores SIGPIPE for the whole process.
  Server(ServerOptions options, HandlerFn handler, ErrorReplyFn error_reply = {}, FailureFn on_failure = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (the system's choice when 0 was asked for).
  std::uint16_t port() const;

  // Accepts connections until stop() is called; then closes the listening socket.
  void serve_forever();
  // Ends serve_forever. Safe from any thread and from a signal handler.
  void stop() noexcept;
  // Closes the listening socket now (serve_forever returns soon after).
  void close();

  // Connection threads alive (busy or idle); for tests of the pool.
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavek::http
