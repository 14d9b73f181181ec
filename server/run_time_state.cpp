/*
 * Keeps one process-wide, mutex-guarded list of reset callbacks, which registration appends to and
 * a reset runs in registration order.
 */
#include "server/run_time_state.h"

#include <mutex>
#include <vector>

namespace tavek::server {

namespace {

struct RunTimeResets {
  std::mutex m;
  std::vector<std::function<void()>> resets;
};

RunTimeResets& run_time_resets() {
  static RunTimeResets r;
  return r;
}

}  // namespace

void register_run_time_state(std::function<void()> reset) {
  RunTimeResets& r = run_time_resets();
  std::lock_guard<std::mutex> guard(r.m);
  r.resets.push_back(std::move(reset));
}

void reset_run_time_state() {
  RunTimeResets& r = run_time_resets();
  std::vector<std::function<void()>> resets;
  {
    std::lock_guard<std::mutex> guard(r.m);
    // The callbacks run from a copy, after the mutex is released, so one that registers another
    // does not deadlock.
    resets = r.resets;
  }
  for (const auto& reset : resets) reset();
}

}  // namespace tavek::server
