#pragma once
// The HTTP listener. Each request (the request line, the headers and, as the body plan says, the
// body) is read within its deadlines, under the connection caps (connection_caps.h) and the
// process-wide memory budget (memory_budget.h), and only a request read whole is served: a worker
// thread (worker_pool.h) runs the handler and sends the reply as the handler wrote it (HTTP/1.0,
// headers in order, duplicates kept); one request per connection, which then closes. A client that
// is still sending costs a socket and the bytes it has sent, never a thread: the worker that accepts
// a connection reads only what has already arrived, serving at once a request that came whole (the
// kernel hands over a connection once its first bytes are in), and gives any other to a few
// event-driven I/O threads (io_threads.h), which read it on and hand it to a worker once whole.
// Request parsing uses Boost.Beast, which only server.cpp includes.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "server/http/core/message.h"
#include "server/request_line.h"

namespace tavek::http {

// How much of a request's body the I/O threads read before the handler runs. The handler then finds
// exactly those bytes in Request::body and nothing more is read for it.
struct BodyPlan {
  std::size_t length = 0;  // a Content-Length body of this many bytes, read whole
  bool chunked = false;    // a chunked body, read to its end
  std::size_t limit = 0;   // the most data a chunked body may carry
};
// Chooses the plan from the request line and headers.
using BodyPlanFn = std::function<BodyPlan(const Request& head)>;

struct ServerOptions {
  std::string host = "127.0.0.1";  // IPv4 address or name
  std::int64_t port = 0;           // 0: the system picks a free port
  // The request line and headers must arrive within this time of their first byte (a connection
  // that sends nothing has it from its acceptance).
  double header_timeout_seconds = 20;
  // A body planned ahead must keep up this average rate, counted after a grace of the header time-out:
  // a large body on a slow line arrives, a trickle is cut. Past it the connection closes unserved.
  double body_min_bytes_per_second = 4096;
  // Without a body plan the handler reads the body from the socket itself, each read allowed to stay
  // silent this long; replies are sent within it too.
  double body_idle_seconds = 60;
  std::size_t max_request_line = server::MAX_REQUEST_LINE;
  std::size_t max_header_line = 65536;
  std::size_t max_headers = 100;
  // Connection caps (connection_caps.h): per peer address, global, and 127.0.0.1's reserve beyond it.
  std::size_t max_connections_per_address = 32;
  std::size_t max_connections = 1024;
  std::size_t local_connection_reserve = 128;
  // The memory budget of requests in flight (memory_budget.h).
  std::size_t request_memory_budget = std::size_t{1} << 30;
  std::size_t io_threads = 2;
  // Safety cap on worker threads; when every one is busy at the cap, complete requests wait.
  std::size_t max_threads = 4096;
  // An idle pooled thread ends after this long without work.
  double idle_thread_seconds = 120;
  // Empty: no body is read ahead, and the handler reads it from the socket on its worker.
  BodyPlanFn body_plan;
};

// Writes a reply that the listener produces itself: 400 (malformed request, a body cut short or
// badly framed), 413 (a chunked body past its limit), 414, 431 (request line or headers too
// large), 503 (the memory budget spent). The handler's version adds its common headers; the default
// is a bare page.
using ErrorReplyFn =
    std::function<void(const Request& partial, Reply& reply, int status, const std::string& reason)>;
using HandlerFn = std::function<void(const Request& request, Reply& reply)>;
// Where failures that escape the handler are reported (default: standard error).
using FailureFn = std::function<void(const Request& request, const std::string& what)>;

class Server {
 public:
  // Binds and listens at once; throws std::system_error when the address cannot be bound and
  // std::out_of_range for a port outside 0..65535. Ignores SIGPIPE for the whole process and raises
  // its limit of open descriptors to the hard limit, so the caps, not the system, bound connections.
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

  // Worker threads alive (busy or idle); for tests of the pool.
  std::size_t thread_count() const;
  std::size_t idle_thread_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavek::http
