#pragma once
// Two small synchronisation primitives for threads that wait with a time-out: a flag that waiters
// wake on, and a counting semaphore that refuses a release it never handed out.
#include <atomic>
#include <condition_variable>
#include <mutex>

namespace tavek::sync {

// A one-shot flag that threads can wait on (set / clear / wait with time-out).
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // True when the event is set (at once or within the time-out); a negative time-out waits as long
  // as it takes.
  bool wait_for(double seconds);
  // The flag itself, for calls that look at it while they run (an outbound call's abort flag).
  const std::atomic<bool>& flag() const { return flag_; }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::atomic<bool> flag_{false};
};

// A counting semaphore that refuses releases beyond its initial count.
class BoundedSemaphore {
 public:
  explicit BoundedSemaphore(int count = 1) : max_(count), value_(count) {}
  void reset(int count);
  bool acquire(double timeout_seconds = -1);  // negative: wait as long as it takes
  // Throws std::logic_error when released more often than acquired.
  void release();
  int available() const;

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  int max_;
  int value_;
};

}  // namespace tavek::sync
