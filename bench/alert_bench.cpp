// Technician alerts: how soon a publish ends the long poll of its technician, alone and with 1,000
// polls of other technicians waiting, against a bare mutex and condition variable hand-over between
// two threads in the same run; and the cost of one channel lookup with 1,000 and 10,000 live
// channels and session mappings. Each wake is timed from just before the notify (or publish) to the
// moment the woken thread has returned from its wait and said so, and only once that thread sleeps
// in the kernel: a waiter caught in the instant between giving up the mutex and going to sleep is
// not woken at all, and a reference that mixed such turns with real wakes moved with the scheduler
// from run to run while the publish, which does some work before its notify, always met a sleeper.
// The program ends with the ratios.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "server/run_time_state.h"
#include "server/technicians/alert_state.h"
#include "server/technicians/alerts.h"

namespace {

using steady = std::chrono::steady_clock;
namespace alerts = tavek::technicians;

std::string tag(const char* text, long n) { return std::string(text).append(std::to_string(n)); }

// Whether the thread of this process sleeps in the kernel (state S in its stat line).
bool asleep(pid_t tid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat", static_cast<int>(tid));
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  // The name in parentheses may hold spaces; the state follows the last closing one.
  const std::size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

void spin_until(const std::atomic<long>& value, long want) {
  while (value.load(std::memory_order_acquire) < want) std::this_thread::yield();
}

// Whether a poll of this technician waits on the monitor.
bool poll_waiting(const std::string& tech) {
  std::lock_guard<std::mutex> guard(alerts::tech_alert_mutex());
  const auto& waiters = alerts::tech_alert_state().waiters;
  auto found = waiters.find(alerts::TechAlertKey{1, tech});
  return found != waiters.end() && found->second->count > 0;
}

std::size_t polls_waiting() {
  std::lock_guard<std::mutex> guard(alerts::tech_alert_mutex());
  std::size_t n = 0;
  for (const auto& [key, w] : alerts::tech_alert_state().waiters) n += w->count;
  return n;
}

void BM_ReferenceHandover(benchmark::State& state) {
  std::mutex m;
  std::condition_variable cv;
  long generation = 0;
  bool waiting = false;
  bool stop = false;
  std::atomic<long> returned{0};
  std::atomic<pid_t> waiter_tid{0};
  std::thread waiter([&] {
    waiter_tid.store(gettid());
    long seen = 0;
    std::unique_lock<std::mutex> lock(m);
    for (;;) {
      waiting = true;
      cv.wait(lock, [&] { return generation != seen || stop; });
      waiting = false;
      if (stop) return;
      seen = generation;
      returned.store(seen, std::memory_order_release);
    }
  });
  long n = 0;
  for (auto _ : state) {
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(m);
        if (waiting && asleep(waiter_tid.load())) break;
      }
      std::this_thread::yield();
    }
    const auto start = steady::now();
    {
      std::lock_guard<std::mutex> lock(m);
      generation = ++n;
    }
    cv.notify_one();
    spin_until(returned, n);
    state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
  }
  {
    std::lock_guard<std::mutex> lock(m);
    stop = true;
  }
  cv.notify_one();
  waiter.join();
}

// Polls of other technicians that keep waiting until told to stop.
class OtherPolls {
 public:
  explicit OtherPolls(int count) {
    for (int i = 0; i < count; ++i)
      threads_.emplace_back([this, i] {
        const std::string tech = tag("other-", i);
        while (!stop_.load()) alerts::await_tech_alert(1, tech, 0, 25);
      });
    while (polls_waiting() < static_cast<std::size_t>(count)) std::this_thread::yield();
  }
  ~OtherPolls() {
    stop_.store(true);
    for (std::size_t i = 0; i < threads_.size(); ++i)
      alerts::publish_technician_alert(1, tag("other-", static_cast<long>(i)), "stop");
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

void BM_PublishWake(benchmark::State& state) {
  tavek::server::reset_run_time_state();
  auto others = std::make_unique<OtherPolls>(static_cast<int>(state.range(0)));
  std::atomic<long> returned{0};
  std::atomic<bool> stop{false};
  std::atomic<pid_t> poll_tid{0};
  std::thread poll([&] {
    poll_tid.store(gettid());
    std::int64_t since = 0;
    while (!stop.load()) {
      // The result lives on past the report, so its clean-up is not timed.
      const alerts::TechAlertPoll result = alerts::await_tech_alert(1, "bench", since, 25);
      since = result.seq;
      returned.store(since, std::memory_order_release);
    }
  });
  long n = 0;
  for (auto _ : state) {
    while (!poll_waiting("bench") || !asleep(poll_tid.load())) std::this_thread::yield();
    const auto start = steady::now();
    alerts::publish_technician_alert(1, "bench", "O-1");
    spin_until(returned, ++n);
    state.SetIterationTime(std::chrono::duration<double>(steady::now() - start).count());
  }
  stop.store(true);
  alerts::publish_technician_alert(1, "bench", "stop");
  poll.join();
  others.reset();
}

void BM_ChannelLookup(benchmark::State& state) {
  tavek::server::reset_run_time_state();
  const long count = static_cast<long>(state.range(0));
  for (long i = 0; i < count; ++i)
    alerts::tech_alert_channel_for_session(tag("token-", i), 1, tag("tech-", i % 500));
  long i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        alerts::tech_alert_channel_for_session(tag("token-", i % count), 1, tag("tech-", (i % count) % 500)));
    ++i;
  }
  tavek::server::reset_run_time_state();
}

// A wake takes a few microseconds and the scheduler's mood moves it by as much: the ratios use the
// median of several repetitions.
BENCHMARK(BM_ReferenceHandover)->UseManualTime()->Repetitions(7);
BENCHMARK(BM_PublishWake)->Arg(0)->Arg(1000)->UseManualTime()->Repetitions(7);
BENCHMARK(BM_ChannelLookup)->Arg(1000)->Arg(10000);

}  // namespace

int main(int argc, char** argv) {
  tavek::bench::RatioReporter reporter;
  if (!tavek::bench::run_benchmarks(argc, argv, reporter)) return 1;
  reporter.print_ratio("wake, no other polls, against the bare hand-over (target at most 3)",
                       "BM_PublishWake/0", "BM_ReferenceHandover");
  reporter.print_ratio("wake with 1,000 other polls against none (target at most 3)", "BM_PublishWake/1000",
                       "BM_PublishWake/0");
  reporter.print_ratio("lookup at 10,000 channels against 1,000 (target at most 15)",
                       "BM_ChannelLookup/10000", "BM_ChannelLookup/1000");
  return 0;
}
