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

LoginGuards& login_guards() {
  static server::RunTimeState<LoginGuards> guards([](LoginGuards& g) {
    std::lock_guard<std::recursive_mutex> guard(server::lock());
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
  key += client_ip(handler);
  return key;
}

}  // namespace detail

std::int64_t login_retry_after(const std::string& key) {
  const double now = clock::now();
  std::lock_guard<std::recursive_mutex> guard(server::lock());
  auto it = login_guards().find(key);
  if (it == login_guards().end()) return 0;
  LoginGuardRecord& record = it->second;
  if (record.blocked_until > now) {
    // Rounded up, except that a thousandth of a second or less is not worth another second.
    const double left = std::floor(record.blocked_until - now + 0.999);
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(left));
  }
  prune(record.failures, now);
  if (record.failures.empty()) login_guards().erase(it);
  return 0;
}

std::int64_t login_failure(const std::string& key) {
  const double now = clock::now();
  const auto& cfg = server::config();
  std::lock_guard<std::recursive_mutex> guard(server::lock());
  LoginGuardRecord& record = login_guards()[key];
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
  std::lock_guard<std::recursive_mutex> guard(server::lock());
  login_guards().erase(key);
}

void clear_login_guards_for_identity(std::string_view role, const Json& identity) {
  // The separator after the role keeps "client" from reaching "client-change" keys.
  const std::string prefix =
      text::ascii_lower(std::string(role) + "|" + text::ascii_upper(value::text_or_empty(identity)) + "|");
  std::lock_guard<std::recursive_mutex> guard(server::lock());
  std::erase_if(login_guards(),
                [&](const auto& entry) { return text::starts_with(text::ascii_lower(entry.first), prefix); });
}

}  // namespace tavek::security
