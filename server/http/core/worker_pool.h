#pragma once
// The worker threads of the listener, one request per thread at a time, taken from a pool of idle
// threads. An idle thread waits for either of two things: a new connection on the listening socket,
// which it accepts and hands to its connection callback (which serves the request on this thread
// when it has arrived whole, and otherwise gives the socket to the I/O threads), or a complete
// request that an I/O thread read (a job). A thread is created only when none is idle: the thread
// that takes the last idle place starts one more first (up to the cap), so there is always a thread
// ready and a request never waits for thread creation. Idle threads beyond one end after
// idle_seconds without work. At the cap, jobs wait in arrival order and connections in the
// listening socket's queue.
#include <netinet/in.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <thread>

namespace tavek::http {

class WorkerPool {
 public:
  using ConnectionFn = std::function<void(int fd, const sockaddr_in& peer)>;

  WorkerPool(std::size_t max_threads, double idle_seconds);
  // Waits for the work under way to end (the caller wakes what waits on a socket first).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The threads accept on the (non-blocking) listening socket from now on, starting with the first.
  void listen(int fd, ConnectionFn on_connection);
  // No thread accepts any more once this returns: the listening socket may then be closed.
  void stop_listening();
  // Queues a job; after stop() it is dropped.
  void submit(std::function<void()> job);
  // Nothing more is begun; the threads end as their work does.
  void stop();

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct Worker {
    std::thread thread;
    int epoll_fd = -1;
    bool exited = false;
  };
  void spawn_locked();
  void reap_locked();
  void run(Worker& w);
  // One turn of a woken thread: a job, or a connection to accept.
  void take_job();
  void take_connection();
  void watch_listener(int epoll_fd);

  const std::size_t max_threads_;
  const int idle_ms_;
  int jobs_fd_ = -1;  // counts the queued jobs (an eventfd read one unit at a time)
  int stop_fd_ = -1;  // readable once stop() is called, which every thread sees
  mutable std::mutex m_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;  // threads waiting for work
  bool stopping_ = false;

  // Held shared around each accept, and exclusively to stop them.
  std::shared_mutex listen_m_;
  int listen_fd_ = -1;
  ConnectionFn on_connection_;
};

}  // namespace tavek::http
