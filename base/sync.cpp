#include "base/sync.h"

#include <chrono>
#include <stdexcept>

namespace tavek::sync {

void Event::set() {
  {
    std::lock_guard<std::mutex> g(m_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> g(m_);
  flag_ = false;
}

bool Event::is_set() const { return flag_.load(); }

bool Event::wait_for(double seconds) {
  std::unique_lock<std::mutex> g(m_);
  if (seconds < 0) {
    cv_.wait(g, [&] { return flag_.load(); });
    return true;
  }
  return cv_.wait_for(g, std::chrono::duration<double>(seconds), [&] { return flag_.load(); });
}

void BoundedSemaphore::reset(int count) {
  std::lock_guard<std::mutex> g(m_);
  max_ = count;
  value_ = count;
}

bool BoundedSemaphore::acquire(double timeout_seconds) {
  std::unique_lock<std::mutex> g(m_);
  auto ready = [&] { return value_ > 0; };
  if (timeout_seconds < 0) {
    cv_.wait(g, ready);
  } else if (!cv_.wait_for(g, std::chrono::duration<double>(timeout_seconds), ready)) {
    return false;
  }
  --value_;
  return true;
}

void BoundedSemaphore::release() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (value_ >= max_) throw std::logic_error("semaphore released too many times");
    ++value_;
  }
  cv_.notify_one();
}

int BoundedSemaphore::available() const {
  std::lock_guard<std::mutex> g(m_);
  return value_;
}

}  // namespace tavek::sync
