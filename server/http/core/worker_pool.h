#pragma once
// The worker threads that serve complete requests, one request per thread at a time, taken from a
// pool of idle threads. A thread is created only when none is idle: the thread that takes the last
// idle place starts one more first (up to the cap), so there is always a thread ready for the next
// request and a request never waits for thread creation. Idle threads beyond one end after
// idle_seconds without work. At the cap, requests wait in arrival order for a thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace tavek::http {

class WorkerPool {
 public:
  WorkerPool(std::size_t max_threads, double idle_seconds);
  // Waits for the work under way to end (the caller wakes what waits on a socket first).
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts the first thread, so that the first request finds one ready.
  void warm();
  // Queues the job; after stop() it is dropped.
  void submit(std::function<void()> job);
  // Jobs not yet begun are not begun; the threads end as their jobs do.
  void stop();

  std::size_t thread_count() const;
  std::size_t idle_count() const;

 private:
  struct Worker {
    std::thread thread;
    bool exited = false;
  };
  void spawn_locked();
  void reap_locked();
  void run(Worker& w);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_time_;
  mutable std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::list<Worker> workers_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;  // threads waiting for a job; as many as there are queued jobs will take one
  bool stopping_ = false;
};

}  // namespace tavek::http
