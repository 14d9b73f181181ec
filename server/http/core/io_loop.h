#pragma once
// A connection while its request is read, the reader that reads it (request_reading.cpp) on the
// worker that accepted it or on an I/O thread, and an I/O thread's loop (io_threads.cpp). Private to
// the listener.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server/http/core/io_threads.h"
#include "server/http/core/memory_budget.h"
#include "server/http/core/request_framing.h"
#include "server/http/core/socket_io.h"

namespace tavek::http::detail {

inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One connection while its request is read, or while it drains after the reply.
struct Pending {
  enum class Phase { Head, Body, Chunked, Drain };

  Pending(std::unique_ptr<Socket> s, HeadLimits limits) : socket(std::move(s)), scanner(limits) {}

  std::unique_ptr<Socket> socket;
  Phase phase = Phase::Head;
  std::uint64_t serial = 0;  // tells this connection's timers from those of a reused descriptor
  Clock::time_point deadline;
  bool registered = false;  // in the loop's epoll set

  std::string head;
  std::size_t head_charged = 0;  // room of `head` taken from the budget
  HeadScanner scanner;
  bool first_byte = false;

  Request request;
  std::shared_ptr<MemoryCharge> charge = std::make_shared<MemoryCharge>();

  std::string body;
  std::size_t body_length = 0;   // a Content-Length body's size
  std::size_t body_charged = 0;  // room of `body` taken from the budget
  std::optional<ChunkedDecoder> chunked;
  Clock::time_point body_start;
  std::size_t body_received = 0;  // bytes read for the body, chunk framing included
  bool input_left = false;

  std::size_t drained = 0;
};

// What a step of reading leaves: the connection waits for more bytes, or the reader lets go of it.
enum class Step { Wait, Done };

// Reads a connection's request as far as the bytes that have arrived allow, never waiting for more.
// A request read whole, or refused, goes to `deliver` with its socket.
class RequestReader {
 public:
  using DeliverFn = std::function<void(Pending&, ReadRequest&&)>;
  RequestReader(const IoSettings& settings, const IoHooks& hooks, DeliverFn deliver)
      : settings_(settings), hooks_(hooks), deliver_(std::move(deliver)) {}

  // Wait: nothing more has arrived yet. Done: delivered, or to be closed.
  Step pump(Pending& p);

 private:
  Step read_head(Pending& p);
  bool room_for_head(Pending& p, std::size_t size);
  Step head_done(Pending& p);
  Step plan_body(Pending& p, std::string leftover);
  Step read_body(Pending& p);
  Step read_chunked(Pending& p);
  Step feed_chunked(Pending& p, std::string_view bytes);
  Step read_drain(Pending& p);
  void body_progress(Pending& p, std::size_t bytes);
  // The request read whole, or answered with the listener's own refusal, after which input may be
  // left (a refused request is not read further).
  Step serve(Pending& p);
  Step refuse(Pending& p, int status, std::string reason);
  Step hand_over(Pending& p, ReadRequest r);

  const IoSettings& settings_;
  const IoHooks& hooks_;
  DeliverFn deliver_;
};

class IoThreads::Loop {
 public:
  Loop(const IoSettings& settings, const IoHooks& hooks);
  ~Loop();

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  // Takes over a connection: its reading goes on here.
  void post(std::unique_ptr<Pending> p);

 private:
  struct Timer {
    Clock::time_point at;
    int fd;
    std::uint64_t serial;
    bool operator>(const Timer& o) const { return at > o.at; }
  };

  void run();
  int wait_ms() const;
  void wake_up();
  void take_inbox();
  void adopt(std::unique_ptr<Pending> p);
  void on_ready(int fd);
  void finish(int fd);
  void expire(Clock::time_point now);

  const IoHooks& hooks_;
  RequestReader reader_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::unordered_map<int, std::unique_ptr<Pending>> pending_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t serial_ = 0;

  std::mutex inbox_m_;
  std::vector<std::unique_ptr<Pending>> inbox_;
};

}  // namespace tavek::http::detail
