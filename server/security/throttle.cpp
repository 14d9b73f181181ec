#include "server/security/throttle.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "base/url_parts.h"
#include "base/value.h"
#include "server/config.h"
#include "server/run_time_state.h"
#include "server/security/process_lock.h"

namespace tavek::security {

namespace {

double window_seconds() { return static_cast<double>(server::config().LOGIN_WINDOW_SECONDS); }

// Keeps the failures that still count: one exactly as old as the window does.
void prune(std::vector<double>& failures, double now) {
  const double window = window_seconds();
  std::erase_if(failures, [&](double t) { return !(now - t <= window); });
}

// Neither locked nor holding a failure that still counts: forgetting it changes no answer.
bool expired(const LoginGuardRecord& record, double now) {
  if (record.blocked_until > now) return false;
  const double window = window_seconds();
  return std::none_of(record.failures.begin(), record.failures.end(),
                      [&](double t) { return now - t <= window; });
}

// Rounded up, except that a thousandth of a second or less is not worth another second.
std::int64_t seconds_left(double until, double now) {
  const double left = std::floor(until - now + 0.999);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(left));
}

// When the table is next swept whole, and until when it stays full of running locks.
struct Upkeep {
  double next_sweep = 0;
  double full_until = 0;
};

Upkeep& upkeep() {
  static server::RunTimeState<Upkeep> state([](Upkeep& u) {
    std::lock_guard<std::recursive_mutex> guard(process_lock());
    u = Upkeep{};
  });
  return state.get();
}

// A key that fails once and is never tried again would otherwise stay for the life of the process.
void sweep(LoginGuards& guards, double now) {
  std::erase_if(guards, [&](const auto& entry) { return expired(entry.second, now); });
  upkeep().next_sweep = now + window_seconds();
}

// Room for one more record in a full table: the expired go first, then the unlocked records whose
// last failure is oldest, down to seven eighths of the cap, so a flood of new keys pays for this
// once in many records. A running lock is never dropped: false when only locks are left.
bool make_room(LoginGuards& guards, double now) {
  const auto cap = static_cast<std::size_t>(std::max<std::int64_t>(1, server::config().LOGIN_GUARDS_CAP));
  if (guards.size() < cap) return true;
  if (now < upkeep().full_until) return false;
  sweep(guards, now);
  if (guards.size() < cap) return true;
  std::vector<std::pair<double, LoginGuards::iterator>> unlocked;
  double soonest_unlock = std::numeric_limits<double>::infinity();
  for (auto it = guards.begin(); it != guards.end(); ++it) {
    const LoginGuardRecord& r = it->second;
    if (r.blocked_until > now) {
      soonest_unlock = std::min(soonest_unlock, r.blocked_until);
    } else {
      const double last = r.failures.empty() ? 0.0 : *std::max_element(r.failures.begin(), r.failures.end());
      unlocked.emplace_back(last, it);
    }
  }
  const std::size_t keep = std::min(cap - 1, cap - cap / 8);
  const std::size_t drop = std::min(unlocked.size(), guards.size() - keep);
  std::nth_element(unlocked.begin(), unlocked.begin() + static_cast<std::ptrdiff_t>(drop), unlocked.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < drop; ++i) guards.erase(unlocked[i].second);
  if (guards.size() < cap) return true;
  upkeep().full_until = soonest_unlock;
  return false;
}

// Whose attempts are counted together. The computer itself is one caller, whichever loopback
// address it uses; a relayed request carries no address of the phone behind it.
std::string throttle_caller(const RequestView& handler) {
  if (handler.relayed) return "relay";
  if (handler.peer_host.empty() || url::loopback_ip(handler.peer_host)) return "local";
  return handler.peer_host;
}

}  // namespace

LoginGuards& login_guards() {
  static server::RunTimeState<LoginGuards> guards([](LoginGuards& g) {
    std::lock_guard<std::recursive_mutex> guard(process_lock());
    g.clear();
  });
  return guards.get();
}

std::string client_ip(const RequestView& handler) {
  // Sign-ins through the gateway are throttled apart from the institution's own computer.
  if (handler.relayed) return "relay";
  return handler.peer_host.empty() ? std::string("local") : handler.peer_host;
}

namespace detail {

std::string login_guard_key(const RequestView& handler, std::string_view role, const Json& identity) {
  std::string key(role);
  key += '|';
  key += text::ascii_upper(value::text_or_empty(identity));
  key += '|';
  key += throttle_caller(handler);
  return key;
}

}  // namespace detail

std::int64_t login_retry_after(const std::string& key) {
  const double now = clock::now();
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  auto it = login_guards().find(key);
  if (it == login_guards().end()) {
    // With only running locks left, a failure of this key could not be counted: its secret is not
    // checked either.
    return make_room(login_guards(), now) ? 0 : seconds_left(upkeep().full_until, now);
  }
  LoginGuardRecord& record = it->second;
  if (record.blocked_until > now) return seconds_left(record.blocked_until, now);
  prune(record.failures, now);
  if (record.failures.empty()) login_guards().erase(it);
  return 0;
}

std::int64_t login_failure(const std::string& key) {
  const double now = clock::now();
  const auto& cfg = server::config();
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  LoginGuards& guards = login_guards();
  auto it = guards.find(key);
  if (it == guards.end()) {
    if (now >= upkeep().next_sweep) sweep(guards, now);
    // Counted even when only locks are left: it passed login_retry_after, so the table outgrows its
    // cap by no more than the sign-ins in flight.
    make_room(guards, now);
    it = guards.emplace(key, LoginGuardRecord{}).first;
  }
  LoginGuardRecord& record = it->second;
  prune(record.failures, now);
  record.failures.push_back(now);
  if (static_cast<std::int64_t>(record.failures.size()) >= cfg.LOGIN_MAX_FAILURES) {
    record.blocked_until = now + static_cast<double>(cfg.LOGIN_LOCK_SECONDS);
    record.failures.clear();
    return cfg.LOGIN_LOCK_SECONDS;
  }
  return 0;
}

void login_success(const std::string& key) {
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  login_guards().erase(key);
}

void clear_login_guards_for_identity(std::string_view role, const Json& identity) {
  // The separator after the role keeps "client" from reaching "client-change" keys.
  const std::string prefix =
      text::ascii_lower(std::string(role) + "|" + text::ascii_upper(value::text_or_empty(identity)) + "|");
  std::lock_guard<std::recursive_mutex> guard(process_lock());
  std::erase_if(login_guards(),
                [&](const auto& entry) { return text::starts_with(text::ascii_lower(entry.first), prefix); });
}

}  // namespace tavek::security
