#include "server/http/core/io_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "server/http/core/io_loop.h"

namespace tavek::http::detail {

Socket::~Socket() {
  ::close(fd_);
  caps_.release(address_);
}

IoThreads::Loop::Loop(const IoSettings& settings, const IoHooks& hooks)
    : hooks_(hooks), reader_(settings, hooks, [this](Pending& p, ReadRequest&& r) {
        if (p.registered) {
          ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, r.socket->fd(), nullptr);
          p.registered = false;
        }
        hooks_.deliver(std::move(r));
      }) {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    const int err = errno;
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
    throw std::system_error(err, std::generic_category(), "epoll");
  }
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake);
}

IoThreads::Loop::~Loop() {
  stopping_ = true;
  wake_up();
  if (thread_.joinable()) thread_.join();
  pending_.clear();
  inbox_.clear();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

void IoThreads::Loop::wake_up() {
  std::uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

void IoThreads::Loop::post(std::unique_ptr<Pending> p) {
  {
    std::lock_guard<std::mutex> l(inbox_m_);
    inbox_.push_back(std::move(p));
  }
  wake_up();
}

void IoThreads::Loop::run() {
  std::vector<epoll_event> events(256);
  while (!stopping_) {
    const int n = ::epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), wait_ms());
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const int fd = events[static_cast<std::size_t>(i)].data.fd;
      if (fd == wake_fd_) {
        take_inbox();
      } else {
        on_ready(fd);
      }
    }
    expire(Clock::now());
  }
}

int IoThreads::Loop::wait_ms() const {
  if (timers_.empty()) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.top().at - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void IoThreads::Loop::take_inbox() {
  std::uint64_t count = 0;
  ssize_t r = ::read(wake_fd_, &count, sizeof count);
  (void)r;
  std::vector<std::unique_ptr<Pending>> taken;
  {
    std::lock_guard<std::mutex> l(inbox_m_);
    taken.swap(inbox_);
  }
  for (auto& p : taken) adopt(std::move(p));
}

// What arrived since the connection was handed over is read at once; then it waits in the epoll set.
void IoThreads::Loop::adopt(std::unique_ptr<Pending> p) {
  const int fd = p->socket->fd();
  p->serial = ++serial_;
  timers_.push({p->deadline, fd, p->serial});
  Pending& ref = *p;
  pending_[fd] = std::move(p);
  if (reader_.pump(ref) == Step::Done) return finish(fd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return finish(fd);
  ref.registered = true;
}

void IoThreads::Loop::on_ready(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  if (reader_.pump(*it->second) == Step::Done) finish(fd);
}

// Lets go of a connection: closed unless a worker took it over.
void IoThreads::Loop::finish(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  std::unique_ptr<Pending> p = std::move(it->second);
  pending_.erase(it);
  if (p->socket && p->registered) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  const bool large = p->socket && p->charge->peak() >= kLargeRequestBytes;
  p.reset();
  if (large && hooks_.after_large_request) hooks_.after_large_request();
}

// A connection past its deadline closes with nothing run: a request that did not arrive in time is
// not served, and a drain simply ends.
void IoThreads::Loop::expire(Clock::time_point now) {
  while (!timers_.empty() && timers_.top().at <= now) {
    const Timer t = timers_.top();
    timers_.pop();
    auto it = pending_.find(t.fd);
    if (it == pending_.end() || it->second->serial != t.serial) continue;
    if (it->second->deadline > now) {
      timers_.push({it->second->deadline, t.fd, t.serial});
      continue;
    }
    finish(t.fd);
  }
}

IoThreads::IoThreads(IoSettings settings, ConnectionCaps& caps, IoHooks hooks)
    : settings_(settings), hooks_(std::move(hooks)), caps_(caps) {
  const std::size_t n = std::max<std::size_t>(1, settings_.threads);
  for (std::size_t i = 0; i < n; ++i) loops_.push_back(std::make_unique<Loop>(settings_, hooks_));
  for (auto& loop : loops_) loop->start();
}

IoThreads::~IoThreads() { loops_.clear(); }

void IoThreads::take(int fd, const sockaddr_in& peer, const std::function<void(ReadRequest&&)>& serve) {
  const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
  if (!caps_.admit(address)) {
    ::close(fd);  // refused at once
    return;
  }
  auto p = std::make_unique<Pending>(std::make_unique<Socket>(fd, address, caps_), settings_.head);
  char text[INET_ADDRSTRLEN] = {0};
  p->request.peer_host = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "";
  p->request.peer_port = ntohs(peer.sin_port);
  p->deadline = Clock::now() + seconds(settings_.header_timeout_seconds);
  // Most requests arrive with their connection: those are served here, with no hand-over.
  std::optional<ReadRequest> whole;
  RequestReader reader(settings_, hooks_, [&whole](Pending&, ReadRequest&& r) { whole = std::move(r); });
  if (reader.pump(*p) == Step::Wait) {
    loops_[next_loop_++ % loops_.size()]->post(std::move(p));
    return;
  }
  const bool large = !whole && p->socket && p->charge->peak() >= kLargeRequestBytes;
  p.reset();
  if (whole) return serve(std::move(*whole));
  if (large && hooks_.after_large_request) hooks_.after_large_request();
}

void IoThreads::drain(std::unique_ptr<Socket> socket) {
  auto p = std::make_unique<Pending>(std::move(socket), settings_.head);
  p->phase = Pending::Phase::Drain;
  p->deadline = Clock::now() + seconds(settings_.drain_seconds);
  loops_[next_loop_++ % loops_.size()]->post(std::move(p));
}

}  // namespace tavek::http::detail
