#include "base/work_pool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavek::work {

namespace {
constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
}  // namespace

struct GroupState {
  struct Job {
    std::function<void()> run;
    std::atomic<bool> taken{false};
  };

  std::deque<Job> jobs;  // a deque, so that jobs keep their place while more are handed in
  std::mutex m;
  std::condition_variable cv;
  std::size_t finished = 0;
  std::size_t failed_at = kNone;  // the first job, in hand-in order, that threw
  std::exception_ptr error;

  // Runs job i unless another thread took it first; false when it was taken.
  bool take(std::size_t i) {
    Job* job;
    {
      std::lock_guard<std::mutex> guard(m);
      job = &jobs[i];
    }
    if (job->taken.exchange(true)) return false;
    bool skip;
    {
      std::lock_guard<std::mutex> guard(m);
      skip = i > failed_at;
    }
    if (!skip) {
      try {
        job->run();
      } catch (...) {
        std::lock_guard<std::mutex> guard(m);
        if (i < failed_at) {
          failed_at = i;
          error = std::current_exception();
        }
      }
    }
    job->run = nullptr;
    std::lock_guard<std::mutex> guard(m);
    ++finished;
    if (finished == jobs.size()) cv.notify_all();
    return true;
  }
};

namespace {

// Three workers beside the caller: beyond four threads in all the rows of a large document gain
// little, and the server has other requests to serve.
constexpr std::size_t kMaxThreads = 4;

class Pool {
 public:
  Pool() {
    const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
    const std::size_t workers = std::min(cores, kMaxThreads) - 1;
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }

  ~Pool() {
    {
      std::lock_guard<std::mutex> guard(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  bool has_workers() const { return !threads_.empty(); }

  void hand_in(std::shared_ptr<GroupState> group, std::size_t job) {
    {
      std::lock_guard<std::mutex> guard(m_);
      queue_.emplace_back(std::move(group), job);
    }
    cv_.notify_one();
  }

 private:
  void work() {
    for (;;) {
      std::pair<std::shared_ptr<GroupState>, std::size_t> next;
      {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        next = std::move(queue_.front());
        queue_.pop_front();
      }
      // The caller may have run it already while waiting.
      next.first->take(next.second);
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::pair<std::shared_ptr<GroupState>, std::size_t>> queue_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Pool& pool() {
  static Pool p;
  return p;
}

}  // namespace

Group::Group() : state_(std::make_shared<GroupState>()) {}

Group::~Group() {
  // Nothing not yet started runs once the caller has gone: every job still waiting is taken here
  // without running, and the running ones are waited for.
  GroupState& s = *state_;
  std::unique_lock<std::mutex> lock(s.m);
  for (GroupState::Job& job : s.jobs)
    if (!job.taken.exchange(true)) {
      job.run = nullptr;
      ++s.finished;
    }
  s.cv.wait(lock, [&] { return s.finished == s.jobs.size(); });
}

void Group::run(std::function<void()> job) {
  std::size_t index;
  {
    std::lock_guard<std::mutex> guard(state_->m);
    index = state_->jobs.size();
    state_->jobs.emplace_back().run = std::move(job);
  }
  if (pool().has_workers())
    pool().hand_in(state_, index);
  else
    state_->take(index);
}

void Group::wait() {
  GroupState& s = *state_;
  std::size_t count;
  {
    std::lock_guard<std::mutex> guard(s.m);
    count = s.jobs.size();
  }
  for (std::size_t i = 0; i < count; ++i) s.take(i);
  std::unique_lock<std::mutex> lock(s.m);
  s.cv.wait(lock, [&] { return s.finished == s.jobs.size(); });
  if (s.error) {
    std::exception_ptr error = std::exchange(s.error, nullptr);
    lock.unlock();
    std::rethrow_exception(error);
  }
}

}  // namespace tavek::work
