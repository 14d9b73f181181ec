#pragma once
// The one clock of the system. Production reads the real clocks; tests set a fixed time and move
// it, so that nothing waits for an expiry. Wall time is seconds since the Unix epoch; local time uses
// the process's time zone (TZ).
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

namespace tavek::clock {

// Seconds since the epoch, with fraction.
double now();
// Monotonic seconds (arbitrary origin); follows the fixed clock when one is set.
double monotonic();

// Tests: fix the clock at the given epoch seconds; advance moves both wall and monotonic time.
void set_fixed(double epoch_seconds);
void advance(double seconds);
void reset();
bool is_fixed();

// Local broken-down time of epoch seconds (fraction dropped).
std::tm local_tm(double epoch_seconds);
// Epoch seconds of a local broken-down time; no value when it cannot be represented.
std::optional<std::int64_t> from_local(const std::tm& tm);

// The local time of epoch seconds as file names carry it: "YYYYMMDD_HHMMSS" (fraction dropped).
std::string file_stamp(double epoch_seconds);

// RAII helper for tests.
class FixedClock {
 public:
  explicit FixedClock(double epoch_seconds) { set_fixed(epoch_seconds); }
  ~FixedClock() { reset(); }
  FixedClock(const FixedClock&) = delete;
  FixedClock& operator=(const FixedClock&) = delete;
  void advance(double s) { clock::advance(s); }
};

}  // namespace tavek::clock
