#pragma once
// The stand-in peers answer long polls, stalls and endless bodies on purpose: every connection gets
// a thread of its own so one held connection never starves the others. Threads that have finished
// are joined as new connections come, so a peer under load keeps no more threads than it serves.
#include <httplib.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tavek::fakes {

class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> l(m_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }
  void shutdown() override {
    std::list<Running> all;
    {
      std::lock_guard<std::mutex> l(m_);
      all.swap(threads_);
    }
    for (auto& r : all) r.thread.join();
  }

 private:
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex m_;
  std::list<Running> threads_;
};

}  // namespace tavek::fakes
