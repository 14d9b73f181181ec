// The built server under clients that would starve it, each figure against the same server without
// them in the same run:
// - the answer time of /api/health asked from this computer (127.0.0.1), one probe every 20 ms,
//   while 4,500 slow connections come from other loopback addresses (150 addresses of 30
//   connections each, under the per-address cap, so the global cap is what holds them): half send a
//   header line a second and never end their headers, half send POST /api/client/login with
//   Content-Length: 100 and then one byte every 30 s; whatever the server closes is opened again
//   after a second. Its 99th percentile against the idle one (target <= 3), and every probe answered.
// - the server's peak resident memory above idle while three 63 MiB bodies of [[],[],...] go to an
//   unknown path at once and 150 connections (from ten other loopback addresses) send 100 header
//   lines of 64 KiB each, against the memory budget plus 256 MiB (target <= 1); and 30 s later,
//   above idle again, against 256 MiB (target <= 1).
// No Google Benchmark runs are registered: the figures are timed by hand and the program ends by
// printing the ratios.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "bench/ratio_reporter.h"
#include "platform/process.h"
#include "tests/support/ports.h"

namespace {

namespace fs = std::filesystem;
using namespace tavek;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSlowConnections = 4500;
constexpr std::size_t kAddresses = 150;
constexpr double kBudgetMiB = 1024;  // the server's default memory budget

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// A socket from `source` to 127.0.0.1:port, or -1.
int connect_from(const char* source, std::uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in s{};
  s.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &s.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s) != 0 ||
      (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The reply's first line, read until the server closes or `wait` passes ("" then).
std::string reply_status(int fd, std::chrono::milliseconds wait) {
  std::string reply;
  char buf[65536];
  const auto deadline = Clock::now() + wait;
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 1))) <= 0) return "";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (reply.size() < 256) reply.append(buf, static_cast<std::size_t>(n));
  }
  return reply.substr(0, reply.find("\r\n"));
}

// The built server in a program folder of its own.
class ServerUnderTest {
 public:
  ServerUnderTest() {
    fs::create_directories(base_);
    fs::create_directories(root_ / "home");
    fs::copy_file(fs::path(TAVEK_DIST_DIR) / "TavekProServer", base_ / "TavekProServer");
    fs::copy(fs::path(TAVEK_DIST_DIR) / "web", base_ / "web", fs::copy_options::recursive);
    platform::ChildOptions o;
    o.argv = {(base_ / "TavekProServer").string()};
    o.cwd = base_;
    o.env = {{"PATH", "/usr/bin:/bin"},
             {"HOME", (root_ / "home").string()},
             {"LOCALAPPDATA", (root_ / "home" / "local").string()},
             {"TAVEK_PORT", std::to_string(port_)}};
    child_ = std::make_unique<platform::Child>(platform::Child::start(o));
    while (!testing::port_open(port_)) {
      if (child_->poll()) throw std::runtime_error("the server stopped during its start");
      std::this_thread::sleep_for(10ms);
    }
  }
  ~ServerUnderTest() {
    child_->terminate();
    child_->wait(60);
  }
  std::uint16_t port() const { return port_; }
  // Resident memory now, in MiB.
  double resident_mib() const {
    std::ifstream status("/proc/" + std::to_string(child_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return 0;
  }

 private:
  files::TempDir root_{"tavek-listener-bench-"};
  fs::path base_ = root_ / "inst" / "TavekPro";
  std::uint16_t port_ = testing::free_port();
  std::unique_ptr<platform::Child> child_;
};

// One probe: its answer time in ms, or a negative figure when it was not answered within 10 s.
double probe(std::uint16_t port) {
  const auto t0 = Clock::now();
  const int fd = connect_from("127.0.0.1", port, true);
  if (fd < 0) return -1;
  const bool sent = send_all(fd, "GET /api/health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string status = sent ? reply_status(fd, 10s) : "";
  ::close(fd);
  return status == "HTTP/1.0 200 OK" ? ms_since(t0) : -1;
}

struct Probes {
  std::vector<double> times;
  std::size_t unanswered = 0;
  double p99() {
    std::sort(times.begin(), times.end());
    return times.empty() ? 0 : times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
};

void run_probes(std::uint16_t port, std::size_t n, Probes& out) {
  for (std::size_t i = 0; i < n; ++i) {
    const auto next = Clock::now() + 20ms;
    const double t = probe(port);
    if (t < 0)
      ++out.unanswered;
    else
      out.times.push_back(t);
    std::this_thread::sleep_until(next);
  }
}

// The slow clients: each slot a connection that a thread keeps open and trickling, opened again a
// second after the server closes it.
class SlowClients {
 public:
  explicit SlowClients(std::uint16_t port) : port_(port), slots_(kSlowConnections) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
    for (Slot& s : slots_)
      if (s.fd >= 0) ::close(s.fd);
    ::close(epoll_);
  }
  // Waits until every slot has been opened once.
  void wait_opened() {
    while (opened_.load() < kSlowConnections) std::this_thread::sleep_for(10ms);
  }
  std::size_t reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    int fd = -1;
    Clock::time_point next;  // the next trickle, or the next attempt to open
    bool opened_once = false;
  };

  void open(std::size_t i, Clock::time_point now) {
    Slot& s = slots_[i];
    const std::string source = "127.0.1." + std::to_string(1 + i % kAddresses);
    s.fd = connect_from(source.c_str(), port_, false);
    s.next = now + 1s;
    if (s.fd < 0) return;
    pollfd p{s.fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
    const bool body = i % 2 == 1;
    const std::string start = body ? "POST /api/client/login HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
                                     "application/json\r\nContent-Length: 100\r\n\r\n{"
                                   : "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
    ::send(s.fd, start.data(), start.size(), MSG_NOSIGNAL);
    if (body) s.next = now + 30s;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u64 = i;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, s.fd, &ev);
    if (!s.opened_once) {
      s.opened_once = true;
      ++opened_;
    } else {
      ++reopened_;
    }
  }

  void closed(std::size_t i, Clock::time_point now) {
    Slot& s = slots_[i];
    ::close(s.fd);
    s.fd = -1;
    s.next = now + 1s;
  }

  void run() {
    std::vector<epoll_event> events(512);
    while (!stop_) {
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      const Clock::time_point now = Clock::now();
      for (int k = 0; k < n; ++k) closed(events[static_cast<std::size_t>(k)].data.u64, now);
      for (std::size_t i = 0; i < slots_.size() && !stop_; ++i) {
        Slot& s = slots_[i];
        if (s.next > now) continue;
        if (s.fd < 0) {
          open(i, now);
        } else {
          const char* more = i % 2 == 1 ? "\"" : "X-Slow: 1\r\n";
          ::send(s.fd, more, std::strlen(more), MSG_NOSIGNAL | MSG_DONTWAIT);
          s.next = now + (i % 2 == 1 ? 30s : 1s);
        }
      }
    }
  }

  std::uint16_t port_;
  std::vector<Slot> slots_;
  int epoll_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> opened_{0};
  std::atomic<std::size_t> reopened_{0};
};

void measure_slow_clients(bench::RatioReporter& reporter) {
  ServerUnderTest server;
  for (int i = 0; i < 50; ++i) probe(server.port());  // warm
  Probes idle;
  run_probes(server.port(), 1000, idle);
  Probes busy;
  std::size_t reopened = 0;
  {
    SlowClients slow(server.port());
    slow.wait_opened();
    // 2,000 probes at 20 ms take 40 s: past the 20 s deadlines, while the cut connections come back.
    run_probes(server.port(), 2000, busy);
    reopened = slow.reopened();
  }
  std::printf("idle: %zu probes, p99 %.3f ms, %zu unanswered\n", idle.times.size(), idle.p99(),
              idle.unanswered);
  std::printf(
      "under %zu slow connections (%zu opened again after a close): %zu probes, p99 %.3f ms, %zu "
      "unanswered\n",
      kSlowConnections, reopened, busy.times.size() + busy.unanswered, busy.p99(), busy.unanswered);
  reporter.record("HealthP99UnderSlowClients", busy.p99());
  reporter.record("HealthP99Idle", idle.p99());
  reporter.record("ProbesAnsweredUnderSlowClients", static_cast<double>(busy.times.size()));
  reporter.record("ProbesSentUnderSlowClients", static_cast<double>(busy.times.size() + busy.unanswered));
}

// Sends one hostile request from the address and reads its answer; the status line.
std::string hostile(std::uint16_t port, const std::string& source, const std::string& head,
                    const std::string& body) {
  const int fd = connect_from(source.c_str(), port, true);
  if (fd < 0) return "no connection";
  send_all(fd, head);
  send_all(fd, body);
  const std::string status = reply_status(fd, 120s);
  ::close(fd);
  return status;
}

void measure_memory(bench::RatioReporter& reporter) {
  ServerUnderTest server;
  for (int i = 0; i < 50; ++i) probe(server.port());
  std::this_thread::sleep_for(1s);
  const double idle = server.resident_mib();

  std::string lists = "[";
  while (lists.size() < (std::size_t{63} << 20) - 3) lists += "[],";
  lists.back() = ']';
  const std::string body_head =
      "POST /api/no-such-route HTTP/1.1\r\nHost: localhost\r\nContent-Type: "
      "application/json\r\nContent-Length: " +
      std::to_string(lists.size()) + "\r\n\r\n";
  // 100 header lines in all (the listener's most), Host and 99 of 64 KiB.
  std::string wide_head = "GET /api/health HTTP/1.1\r\nHost: localhost\r\n";
  for (int i = 0; i < 99; ++i) {
    const std::string name = "X-Pad-" + std::to_string(i) + ": ";
    wide_head += name + std::string(65536 - name.size(), 'h') + "\r\n";
  }
  wide_head += "\r\n";

  std::atomic<bool> sampling{true};
  double peak = idle;
  std::thread sampler([&] {
    while (sampling) {
      peak = std::max(peak, server.resident_mib());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<std::string> statuses(153);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    clients.emplace_back([&, i] {
      // Ten addresses share the header blocks, each within the per-address cap.
      statuses[i] = i < 3 ? hostile(server.port(), "127.0.3.1", body_head, lists)
                          : hostile(server.port(), "127.0.2." + std::to_string(1 + i % 10), wide_head, "");
    });
  }
  for (std::thread& t : clients) t.join();
  sampling = false;
  sampler.join();
  std::this_thread::sleep_for(30s);
  const double after = server.resident_mib();

  std::size_t not_found = 0, ok = 0, busy = 0;
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    const std::string& s = statuses[i];
    if (i < 3) not_found += s == "HTTP/1.0 404 Not Found";
    ok += i >= 3 && s == "HTTP/1.0 200 OK";
    busy += i >= 3 && s == "HTTP/1.0 503 Service Unavailable";
  }
  std::printf("hostile bodies answered 404: %zu of 3; header blocks answered 200: %zu, 503: %zu, otherwise: "
              "%zu of 150\n",
              not_found, ok, busy, 150 - ok - busy);
  std::printf("resident memory: idle %.0f MiB, peak %.0f MiB, 30 s after %.0f MiB\n", idle, peak, after);
  reporter.record("PeakAboveIdle", peak - idle);
  reporter.record("BudgetPlus256MiB", kBudgetMiB + 256);
  reporter.record("AboveIdle30sAfter", std::max(0.0, after - idle));
  reporter.record("256MiB", 256);
}

}  // namespace

int main() {
  // Every slow connection is a descriptor here too.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);

  bench::RatioReporter reporter;
  measure_slow_clients(reporter);
  measure_memory(reporter);
  reporter.print_ratio("health p99 under 4,500 slow connections / idle (target <= 3)",
                       "HealthP99UnderSlowClients", "HealthP99Idle");
  reporter.print_ratio("probes answered under slow connections / sent (target 1)",
                       "ProbesAnsweredUnderSlowClients", "ProbesSentUnderSlowClients");
  reporter.print_ratio("peak resident memory above idle / (budget + 256 MiB) (target <= 1)", "PeakAboveIdle",
                       "BudgetPlus256MiB");
  reporter.print_ratio("resident memory above idle 30 s after / 256 MiB (target <= 1)", "AboveIdle30sAfter",
                       "256MiB");
  return 0;
}
