#pragma once
// Run-time state lives with the library that owns it (session stores and login guards in security,
// technician alerts and the gateway bridge in technicians, the bridge's wake event in network). Each
// registers how it returns to the state of a fresh start when it is first used; install_config runs
// every registered reset, so a newly installed configuration starts afresh, and tests run them too.
#include <functional>
#include <utility>

namespace tavek::server {

void register_run_time_state(std::function<void()> reset);
void reset_run_time_state();

// One piece of such state, as a function-local static of its owner: made on first use (a T made
// by its default constructor is in the state of a fresh start) and registered with
// reset_run_time_state.
template <class T>
class RunTimeState {
 public:
  explicit RunTimeState(std::function<void(T&)> reset) : reset_(std::move(reset)) {
    register_run_time_state([this] { reset_(value_); });
  }
  RunTimeState(const RunTimeState&) = delete;
  RunTimeState& operator=(const RunTimeState&) = delete;

  T& get() { return value_; }

 private:
  T value_;
  std::function<void(T&)> reset_;
};

}  // namespace tavek::server
