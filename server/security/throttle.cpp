#include "server/security/throttle.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

#include "base/clock.h"
#include "base/text.h"
#include "base/value.h"
#include "server/config.h"

namespace tavek::security {

namespace {

// Keeps the failures that still count: one exactly as old as the window does.
void prune(std::vector<double>& failures, double now) {
  const double window = static_cast<double>(server::config().LOGIN_WINDOW_SECONDS);
  std::erase_if(failures, [&](double t) { return !(now - t <= window); });
}

}  // namespace

namespace detail {

std::string client_ip(const RequestView& handler) {
  // Sign-ins through the gateway are throttled apart from the institution's own computer.
  if (handler.relayed) return "relay";
  return handler.peer_host.empty() ? std::string("local") : handler.peer_host;
}

std::string login_guard_key(const RequestView& handler, std::string_view role, const Json& identity) {
  std::string key(role);
  key += '|';
  key += text::ascii_upper(value::text_or_empty(identity));
  key += '|';
  key += client_ip(handler);
  return key;
}

}  // namespace detail

std::int64_t login_retry_after(const std::string& key) {
  const double now = clock::now();
  auto& state = server::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  auto it = state.login_guards.find(key);
  if (it == state.login_guards.end()) return 0;
  server::LoginGuardRecord& record = it->second;
  if (record.blocked_until > now) {
    // Rounded up, except that a thousandth of a second or less is not worth another second.
    const double left = std::floor(record.blocked_until - now + 0.999);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(left));
  }
  prune(record.failures, now);
  if (record.failures.empty()) state.login_guards.erase(it);
  return 0;
}

std::int64_t login_failure(const std::string& key) {
  const double now = clock::now();
  const auto& cfg = server::config();
  auto& state = server::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  server::LoginGuardRecord& record = state.login_guards[key];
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
  auto& state = server::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  state.login_guards.erase(key);
}

void clear_login_guards_for_identity(std::string_view role, const Json& identity) {
  // The separator after the role keeps "client" from reaching "client-change" keys.
  const std::string prefix =
      text::ascii_lower(std::string(role) + "|" + text::ascii_upper(value::text_or_empty(identity)) + "|");
  auto& state = server::shared();
  std::lock_guard<std::recursive_mutex> guard(state.lock);
  std::erase_if(state.login_guards,
                [&](const auto& entry) { return text::starts_with(text::ascii_lower(entry.first), prefix); });
}

}  // namespace tavek::security
