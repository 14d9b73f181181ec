#include "server/http/core/worker_pool.h"

#include <utility>

namespace tavek::http {

WorkerPool::WorkerPool(std::size_t max_threads, double idle_seconds)
    : max_threads_(max_threads == 0 ? 1 : max_threads),
      idle_time_(std::chrono::milliseconds(static_cast<long>(idle_seconds * 1000))) {}

void WorkerPool::stop() {
  std::lock_guard<std::mutex> l(m_);
  stopping_ = true;
  wake_.notify_all();
}

WorkerPool::~WorkerPool() {
  stop();
  std::list<Worker> all;
  std::deque<std::function<void()>> left;
  {
    std::lock_guard<std::mutex> l(m_);
    all.splice(all.end(), workers_);
  }
  for (Worker& w : all)
    if (w.thread.joinable()) w.thread.join();
  std::lock_guard<std::mutex> l(m_);
  left.swap(jobs_);  // requests that found no thread end unserved, their connections closed
}

void WorkerPool::warm() {
  std::lock_guard<std::mutex> l(m_);
  if (alive_ == 0 && !stopping_) spawn_locked();
}

void WorkerPool::submit(std::function<void()> job) {
  std::lock_guard<std::mutex> l(m_);
  if (stopping_) return;
  jobs_.push_back(std::move(job));
  wake_.notify_one();
  // No thread left waiting beyond those that take the queued jobs: one more for the next request.
  if (idle_ <= jobs_.size() && alive_ < max_threads_) spawn_locked();
}

std::size_t WorkerPool::thread_count() const {
  std::lock_guard<std::mutex> l(m_);
  return alive_;
}

std::size_t WorkerPool::idle_count() const {
  std::lock_guard<std::mutex> l(m_);
  return idle_;
}

void WorkerPool::spawn_locked() {
  reap_locked();
  workers_.emplace_back();
  Worker& w = workers_.back();
  ++alive_;
  try {
    w.thread = std::thread([this, &w] { run(w); });
  } catch (...) {
    --alive_;
    workers_.pop_back();  // the threads already there keep serving
  }
}

void WorkerPool::reap_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->exited) {
      if (it->thread.joinable()) it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerPool::run(Worker& w) {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    ++idle_;
    const bool woken = wake_.wait_for(l, idle_time_, [this] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (stopping_) break;
    if (!woken) {
      // Idle too long: end, unless no other thread would be left waiting.
      if (idle_ > jobs_.size()) break;
      continue;
    }
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    l.unlock();
    try {
      job();
    } catch (...) {
      // A request's failure ends that request only.
    }
    job = nullptr;  // what the job holds goes before the thread counts as idle again
    l.lock();
  }
  --alive_;
  w.exited = true;
}

}  // namespace tavek::http
