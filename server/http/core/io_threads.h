#pragma once
// The listener's I/O threads, each waiting on its own epoll set for the bytes of the requests it is
// reading, so a slow client costs a socket, never a thread. A worker that accepts a connection
// (worker_pool.h) reads at once what has arrived and serves a request that came whole; any other
// connection is admitted under the caps and handed here, to be read within its deadlines and the
// memory budget and handed on whole (or with the status of the listener's own refusal) as a
// ReadRequest. After its reply a connection may come back to have what its client still sends
// drained before it closes. Private to the listener.
#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/core/connection_caps.h"
#include "server/http/core/message.h"
#include "server/http/core/request_framing.h"
#include "server/http/core/server.h"

namespace tavek::http::detail {

// An accepted connection's descriptor and its place under the caps, both given up with it.
class Socket {
 public:
  Socket(int fd, std::uint32_t address, ConnectionCaps& caps) : fd_(fd), address_(address), caps_(caps) {}
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint32_t address_;
  ConnectionCaps& caps_;
};

// A request as the I/O threads hand it to a worker.
struct ReadRequest {
  std::unique_ptr<Socket> socket;
  // Whole (refusal 0), or as far as it was read.
  Request request;
  // 0: serve it; else the status of the listener's own reply (ErrorReplyFn) and its reason.
  int refusal = 0;
  std::string reason;
  // Without a body plan: the body's first bytes, read with the headers; the handler reads the rest.
  bool body_left_to_handler = false;
  std::string leftover;
  // Bytes the client sent or announced beyond what was read: drained after the reply.
  bool input_left = false;
};

struct IoSettings {
  HeadLimits head;
  double header_timeout_seconds = 20;
  double body_min_bytes_per_second = 4096;
  std::size_t threads = 2;
  // After a reply, input is drained for this long and up to this much before the socket closes.
  double drain_seconds = 2;
  std::size_t drain_bytes = std::size_t{64} << 20;
};

struct IoHooks {
  // Fills the request from the request line and header lines; false for a malformed request.
  std::function<bool(std::string_view request_line, const std::vector<std::string_view>& lines, Request& req)>
      parse_head;
  BodyPlanFn body_plan;  // empty: bodies are left to the handler
  // Takes a request that an I/O thread read to its end (or refused): a worker serves it.
  std::function<void(ReadRequest&&)> deliver;
  // Called after a large request that no worker served was let go of.
  std::function<void()> after_large_request;
};

class IoThreads {
 public:
  IoThreads(IoSettings settings, ConnectionCaps& caps, IoHooks hooks);
  // Stops the threads; the connections they were reading are closed.
  ~IoThreads();
  IoThreads(const IoThreads&) = delete;
  IoThreads& operator=(const IoThreads&) = delete;

  // On the worker that accepted the connection: admits it under the caps (else closes it), reads
  // what it has sent and, when that is its whole request or the listener's refusal, gives it to
  // `serve` on this thread; otherwise an I/O thread reads on.
  void take(int fd, const sockaddr_in& peer, const std::function<void(ReadRequest&&)>& serve);
  // Takes back a socket after its reply (its sending side shut): what the client still sends is
  // read and dropped for a moment, so that closing it does not reset the reply in flight.
  void drain(std::unique_ptr<Socket> socket);

  class Loop;

 private:
  const IoSettings settings_;
  const IoHooks hooks_;
  ConnectionCaps& caps_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_loop_{0};
};

}  // namespace tavek::http::detail
