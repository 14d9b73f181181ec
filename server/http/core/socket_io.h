#pragma once
// The blocking socket steps a worker takes for its request: waiting on a descriptor, reading what
// has come, sending a reply, and the body reader of a listener that leaves bodies to its handler.
// Private to the listener.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/core/message.h"

namespace tavek::http::detail {

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline);
// Waits until fd is readable (or writable); false on time-out.
bool wait_fd(int fd, short events, int timeout_ms);

enum class ReadStatus { Data, Eof, Timeout, Error };
ReadStatus read_some(int fd, std::string& out, int timeout_ms);

// Sends the head and then the body's pieces as one stream, in as few calls as the socket takes,
// without joining them into one text first; false when the client is gone or too slow.
bool send_all(int fd, std::string_view head, std::vector<std::string_view> body, double timeout_seconds);

// Whether the request announces body bytes (a Transfer-Encoding, or a Content-Length that is not a
// plain 0) beyond the `consumed` already read.
bool announces_body(const Request& req, std::uint64_t consumed);

// The body read from the socket as the handler asks for it, each read within the idle time-out.
class SocketBody : public BodyReader {
 public:
  SocketBody(int fd, std::string leftover, double idle_seconds)
      : fd_(fd), pending_(std::move(leftover)), idle_ms_(static_cast<int>(idle_seconds * 1000)) {}

  std::string read(std::size_t n) override;
  // Whether body bytes the request announced may still be on their way.
  bool maybe_unread(const Request& req) const;

 private:
  int fd_;
  std::string pending_;
  int idle_ms_;
  bool eof_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace tavek::http::detail
