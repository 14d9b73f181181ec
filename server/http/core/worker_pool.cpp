#include "server/http/core/worker_pool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>
#include <utility>

namespace tavek::http {

namespace {

// How long a thread lets the listening socket be when the process is out of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(20);

}  // namespace

WorkerPool::WorkerPool(std::size_t max_threads, double idle_seconds)
    : max_threads_(max_threads == 0 ? 1 : max_threads), idle_ms_(static_cast<int>(idle_seconds * 1000)) {
  jobs_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (jobs_fd_ < 0 || stop_fd_ < 0) {
    const int err = errno;
    if (jobs_fd_ >= 0) ::close(jobs_fd_);
    if (stop_fd_ >= 0) ::close(stop_fd_);
    throw std::system_error(err, std::generic_category(), "eventfd");
  }
}

WorkerPool::~WorkerPool() {
  stop();
  std::list<Worker> all;
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> l(m_);
    all.splice(all.end(), workers_);
  }
  for (Worker& w : all) {
    if (w.thread.joinable()) w.thread.join();
    ::close(w.epoll_fd);
  }
  {
    std::lock_guard<std::mutex> l(m_);
    left.swap(jobs_);  // requests that found no thread end unserved, their connections closed
  }
  ::close(jobs_fd_);
  ::close(stop_fd_);
}

void WorkerPool::listen(int fd, ConnectionFn on_connection) {
  {
    std::unique_lock<std::shared_mutex> l(listen_m_);
    listen_fd_ = fd;
    on_connection_ = std::move(on_connection);
  }
  std::lock_guard<std::mutex> l(m_);
  for (Worker& w : workers_) watch_listener(w.epoll_fd);
  if (alive_ == 0 && !stopping_) spawn_locked();
}

void WorkerPool::stop_listening() {
  std::unique_lock<std::shared_mutex> listening(listen_m_);
  if (listen_fd_ < 0) return;
  std::lock_guard<std::mutex> l(m_);
  for (Worker& w : workers_)
    if (!w.exited) ::epoll_ctl(w.epoll_fd, EPOLL_CTL_DEL, listen_fd_, nullptr);
  listen_fd_ = -1;
}

void WorkerPool::submit(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> l(m_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
    // No thread left waiting beyond those that take the queued jobs: one more for what comes next.
    if (idle_ <= jobs_.size() && alive_ < max_threads_) spawn_locked();
  }
  std::uint64_t one = 1;
  ssize_t r = ::write(jobs_fd_, &one, sizeof one);
  (void)r;
}

void WorkerPool::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  std::uint64_t one = 1;
  ssize_t r = ::write(stop_fd_, &one, sizeof one);
  (void)r;
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard<std::mutex> l(m_);
  return alive_;
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard<std::mutex> l(m_);
  return idle_;
}

void WorkerPool::watch_listener(int epoll_fd) {
  if (listen_fd_ < 0) return;
  // Every thread waits on the listening socket; the kernel wakes one of them per connection.
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.fd = listen_fd_;
  ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd_, &ev);
}

void WorkerPool::spawn_locked() {
  reap_locked();
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0) return;  // the threads already there keep serving
  for (int fd : {jobs_fd_, stop_fd_}) {
    epoll_event ev{};
    ev.events = fd == jobs_fd_ ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  {
    // The listener's mutex is taken shared only around accepts, never with m_ held: no cycle.
    std::shared_lock<std::shared_mutex> listening(listen_m_, std::try_to_lock);
    if (listening.owns_lock()) watch_listener(epoll_fd);
  }
  workers_.emplace_back();
  Worker& w = workers_.back();
  w.epoll_fd = epoll_fd;
  ++alive_;
  ++idle_;  // counted as waiting from now, so the next request does not start another
  try {
    w.thread = std::thread([this, &w] { run(w); });
  } catch (...) {
    --alive_;
    --idle_;
    ::close(epoll_fd);
    workers_.pop_back();
  }
}

void WorkerPool::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      if (it->thread.joinable()) it->thread.join();
      ::close(it->epoll_fd);
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::run(Worker& w) {
  epoll_event events[2];
  for (;;) {
    const int n = ::epoll_wait(w.epoll_fd, events, 2, idle_ms_);
    if (n < 0 && errno == EINTR) continue;
    std::unique_lock<std::mutex> l(m_);
    if (stopping_ || n < 0) break;
    if (n == 0) {
      // Idle too long: end, unless no other thread would be left waiting.
      if (idle_ > jobs_.size() + 1) break;
      continue;
    }
    --idle_;
    if (idle_ == 0 && alive_ < max_threads_) spawn_locked();
    l.unlock();
    if (events[0].data.fd == jobs_fd_ || (n > 1 && events[1].data.fd == jobs_fd_)) {
      take_job();
    } else {
      take_connection();
    }
    l.lock();
    ++idle_;
  }
  --idle_;
  --alive_;
  w.exited = true;
}

void WorkerPool::take_job() {
  std::uint64_t unit = 0;
  if (::read(jobs_fd_, &unit, sizeof unit) != sizeof unit) return;  // another thread took it
  std::function<void()> job;
  {
    std::lock_guard<std::mutex> l(m_);
    if (jobs_.empty()) return;
    job = std::move(jobs_.front());
    jobs_.pop_front();
  }
  try {
    job();
  } catch (...) {
    // A request's failure ends that request only.
  }
}

void WorkerPool::take_connection() {
  sockaddr_in peer{};
  int fd = -1;
  int err = 0;
  {
    std::shared_lock<std::shared_mutex> listening(listen_m_);
    if (listen_fd_ < 0) return;
    socklen_t len = sizeof peer;
    fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    err = errno;
  }
  if (fd < 0) {
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
      std::this_thread::sleep_for(kAcceptPause);
    return;
  }
  try {
    on_connection_(fd, peer);
  } catch (...) {
    // A connection's failure ends that connection only.
  }
}

}  // namespace tavek::http
