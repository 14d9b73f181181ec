#pragma once
// An I/O thread of the listener (io_threads.h) and the connections it holds: its event loop, accepts
// and timers are in io_threads.cpp, the reading of each request in request_reading.cpp. Private to
// the listener.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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

inline constexpr std::size_t kReadChunk = 65536;

inline Clock::duration seconds(double s) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// One connection while an I/O thread has it: reading its request, or draining after the reply.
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

// What a step of reading leaves: the connection waits for more bytes, or the loop lets go of it.
enum class Step { Wait, Done };

class IoThreads::Loop {
 public:
  Loop(IoThreads& owner, int listen_fd, const IoSettings& settings, ConnectionCaps& caps,
       const IoHooks& hooks);
  ~Loop();

  void start() {
    thread_ = std::thread([this] { run(); });
  }
  void unlisten();
  void post_drain(std::unique_ptr<Socket> socket);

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
  void accept_some();
  void pause_accepting();
  void resume_accepting();
  void adopt(std::unique_ptr<Pending> p);
  void on_ready(int fd);
  void finish(int fd);
  void expire(Clock::time_point now);

  Step pump(Pending& p);
  Step read_head(Pending& p);
  bool room_for_head(Pending& p, std::size_t size);
  Step head_done(Pending& p);
  Step plan_body(Pending& p, std::string leftover);
  Step read_body(Pending& p);
  Step read_chunked(Pending& p);
  Step feed_chunked(Pending& p, std::string_view bytes);
  Step read_drain(Pending& p);
  void body_progress(Pending& p, std::size_t bytes);
  // Hands the request to a worker: read whole (serve), or answered with the listener's own refusal,
  // after which input may be left (a refused request is not read further).
  Step serve(Pending& p);
  Step refuse(Pending& p, int status, std::string reason);
  Step hand_over(Pending& p, ReadRequest r);
  // recv into the scratch buffer: bytes read, 0 at the client's end, -1 when nothing is there now,
  // -2 on a failure.
  ssize_t receive(Pending& p, std::size_t most);

  IoThreads& owner_;
  const int listen_fd_;
  const IoSettings& settings_;
  ConnectionCaps& caps_;
  const IoHooks& hooks_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};

  std::unordered_map<int, std::unique_ptr<Pending>> pending_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t serial_ = 0;
  std::optional<Clock::time_point> accept_paused_until_;
  std::unique_ptr<char[]> scratch_{new char[kReadChunk]};

  std::mutex inbox_m_;
  std::vector<std::unique_ptr<Socket>> inbox_;
};

}  // namespace tavek::http::detail
