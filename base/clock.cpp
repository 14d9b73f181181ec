#include "base/clock.h"

#include <cerrno>
#include <chrono>
#include <mutex>

namespace tavek::clock {

namespace {

// Fixed time is read from many threads (sessions, throttles) while a test moves it, so both readers
// and writers take the mutex; production reads never touch the fixed state beyond one flag check.
struct FixedState {
  std::mutex mutex;
  bool fixed = false;
  double wall = 0.0;
  double mono = 0.0;
};

FixedState& state() {
  static FixedState s;
  return s;
}

double real_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

double real_monotonic() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

double now() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.fixed ? s.wall : real_now();
}

double monotonic() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.fixed ? s.mono : real_monotonic();
}

void set_fixed(double epoch_seconds) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Monotonic time keeps going from where the real clock was, so intervals measured across the
  // switch stay non-negative.
  if (!s.fixed) s.mono = real_monotonic();
  s.fixed = true;
  s.wall = epoch_seconds;
}

void advance(double seconds) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.fixed) {
    s.fixed = true;
    s.wall = real_now();
    s.mono = real_monotonic();
  }
  s.wall += seconds;
  s.mono += seconds;
}

void reset() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.fixed = false;
}

bool is_fixed() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return s.fixed;
}

std::tm local_tm(double epoch_seconds) {
  std::time_t t = static_cast<std::time_t>(epoch_seconds);
  // Truncation toward zero would put -0.5 in the following second; broken-down time floors.
  if (static_cast<double>(t) > epoch_seconds) --t;
  std::tm out{};
  if (!localtime_r(&t, &out)) return std::tm{};
  return out;
}

std::optional<std::int64_t> from_local(const std::tm& tm) {
  std::tm copy = tm;
  copy.tm_isdst = -1;
  errno = 0;
  std::time_t t = std::mktime(&copy);
  // -1 is also a valid answer (one second before the epoch); mktime sets errno only on failure
  // in glibc, so the pair of checks tells the two apart.
  if (t == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

std::string file_stamp(double epoch_seconds) {
  const std::tm tm = local_tm(epoch_seconds);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace tavek::clock
