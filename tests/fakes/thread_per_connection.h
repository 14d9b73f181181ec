#pragma once
// The stand-in peers answer long polls, stalls and endless bodies on purpose: every connection gets
// a thread of its own so one held connection never starves the others.
#include <httplib.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace tavek::fakes {

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(m_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> l(m_);
      all.swap(threads_);
    }
    for (auto& t : all) t.join();
  }

 private:
  std::mutex m_;
  std::vector<std::thread> threads_;
};

}  // namespace tavek::fakes
