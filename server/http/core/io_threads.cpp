#include "server/http/core/io_threads.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "server/http/core/io_loop.h"

namespace tavek::http::detail {

namespace {

constexpr std::size_t kAcceptBatch = 64;
// How long accepting pauses when the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);

}  // namespace

Socket::~Socket() {
  ::close(fd_);
  caps_.release(address_);
}

IoThreads::Loop::Loop(IoThreads& owner, int listen_fd, const IoSettings& settings, ConnectionCaps& caps,
                      const IoHooks& hooks)
    : owner_(owner), listen_fd_(listen_fd), settings_(settings), caps_(caps), hooks_(hooks) {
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
  // Every loop waits on the listening socket; the kernel wakes one of them per connection.
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen);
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

void IoThreads::Loop::unlisten() { ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr); }

void IoThreads::Loop::wake_up() {
  std::uint64_t one = 1;
  ssize_t r = ::write(wake_fd_, &one, sizeof one);
  (void)r;
}

void IoThreads::Loop::post_drain(std::unique_ptr<Socket> socket) {
  {
    std::lock_guard<std::mutex> l(inbox_m_);
    inbox_.push_back(std::move(socket));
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
      } else if (fd == listen_fd_) {
        accept_some();
      } else {
        on_ready(fd);
      }
    }
    const Clock::time_point now = Clock::now();
    expire(now);
    if (accept_paused_until_ && now >= *accept_paused_until_) resume_accepting();
  }
}

int IoThreads::Loop::wait_ms() const {
  std::optional<Clock::time_point> next;
  if (!timers_.empty()) next = timers_.top().at;
  if (accept_paused_until_ && (!next || *accept_paused_until_ < *next)) next = accept_paused_until_;
  if (!next) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

void IoThreads::Loop::take_inbox() {
  std::uint64_t count = 0;
  ssize_t r = ::read(wake_fd_, &count, sizeof count);
  (void)r;
  std::vector<std::unique_ptr<Socket>> sockets;
  {
    std::lock_guard<std::mutex> l(inbox_m_);
    sockets.swap(inbox_);
  }
  for (auto& socket : sockets) {
    auto p = std::make_unique<Pending>(std::move(socket), settings_.head);
    p->phase = Pending::Phase::Drain;
    p->deadline = Clock::now() + seconds(settings_.drain_seconds);
    adopt(std::move(p));
  }
}

void IoThreads::Loop::accept_some() {
  std::shared_lock<std::shared_mutex> listening(owner_.listen_m_);
  if (!owner_.listening_) return;
  for (std::size_t k = 0; k < kAcceptBatch; ++k) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause_accepting();
      return;
    }
    const std::uint32_t address = ntohl(peer.sin_addr.s_addr);
    if (!caps_.admit(address)) {
      ::close(fd);  // refused at once
      continue;
    }
    auto p = std::make_unique<Pending>(std::make_unique<Socket>(fd, address, caps_), settings_.head);
    char text[INET_ADDRSTRLEN] = {0};
    p->request.peer_host = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text) ? text : "";
    p->request.peer_port = ntohs(peer.sin_port);
    p->deadline = Clock::now() + seconds(settings_.header_timeout_seconds);
    adopt(std::move(p));
  }
}

void IoThreads::Loop::pause_accepting() {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, listen_fd_, nullptr);
  accept_paused_until_ = Clock::now() + kAcceptPause;
}

void IoThreads::Loop::resume_accepting() {
  accept_paused_until_.reset();
  std::shared_lock<std::shared_mutex> listening(owner_.listen_m_);
  if (!owner_.listening_) return;
  epoll_event listen{};
  listen.events = EPOLLIN | EPOLLEXCLUSIVE;
  listen.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, listen_fd_, &listen);
}

// A new connection is read at once: its request has often arrived with it, and then it never
// enters the epoll set.
void IoThreads::Loop::adopt(std::unique_ptr<Pending> p) {
  const int fd = p->socket->fd();
  p->serial = ++serial_;
  timers_.push({p->deadline, fd, p->serial});
  Pending& ref = *p;
  pending_[fd] = std::move(p);
  if (pump(ref) == Step::Done) return finish(fd);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return finish(fd);
  ref.registered = true;
}

void IoThreads::Loop::on_ready(int fd) {
  auto it = pending_.find(fd);
  if (it == pending_.end()) return;
  if (pump(*it->second) == Step::Done) finish(fd);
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

IoThreads::IoThreads(int listen_fd, IoSettings settings, ConnectionCaps& caps, IoHooks hooks)
    : settings_(settings), hooks_(std::move(hooks)) {
  const std::size_t n = std::max<std::size_t>(1, settings_.threads);
  for (std::size_t i = 0; i < n; ++i)
    loops_.push_back(std::make_unique<Loop>(*this, listen_fd, settings_, caps, hooks_));
  for (auto& loop : loops_) loop->start();
}

IoThreads::~IoThreads() { loops_.clear(); }

void IoThreads::stop_accepting() {
  std::unique_lock<std::shared_mutex> l(listen_m_);
  listening_ = false;
  for (auto& loop : loops_) loop->unlisten();
}

void IoThreads::drain(std::unique_ptr<Socket> socket) {
  loops_[next_drain_++ % loops_.size()]->post_drain(std::move(socket));
}

}  // namespace tavek::http::detail
