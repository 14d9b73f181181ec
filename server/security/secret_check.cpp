/*
 * Wraps a secret check in the login throttle, using one guard key made from the request, role and
 * identity for the wait, the count and the reset.
 */
#include "server/security/secret_check.h"

#include <cstdint>
#include <string>

#include "base/refusal.h"
#include "server/security/throttle.h"

namespace tavek::security {

namespace {

[[noreturn]] void too_many(std::string message, std::int64_t seconds) {
  Json members = Json::object();
  members["retryAfter"] = seconds;
  throw Refusal(RefusalKind::TooMany, message, std::move(members)).keeping_work();
}

}  // namespace

void run_secret_check(const RequestView& request, const ThrottleRule& rule,
                      const std::function<SecretCheck(const SettleSuccess& settle)>& check) {
  const std::string key = detail::login_guard_key(request, rule.role, rule.identity);
  if (const std::int64_t wait = login_retry_after(key); wait > 0) {
    too_many(std::string(rule.wait_text) + std::to_string(wait) + " ثانية", wait);
  }
  // The check may settle early and a pass settles again on return, so the flag keeps login_success
  // to one call.
  bool settled = false;
  const SettleSuccess settle = [&] {
    if (settled) return;
    settled = true;
    login_success(key);
  };
  if (check(settle) == SecretCheck::Passed) {
    settle();
    return;
  }
  // A positive value means this failure locked the key. The division drops the remainder: 300
  // seconds reads as 5 minutes, and so does 359.
  std::int64_t locked = 0;
  if (rule.count_before_audit) locked = login_failure(key);
  if (rule.audit_failure) rule.audit_failure();
  if (!rule.count_before_audit) locked = login_failure(key);
  if (locked > 0) too_many(std::string(rule.lock_text) + std::to_string(locked / 60) + " دقائق", locked);
  throw Refusal(RefusalKind::Unauthorized, std::string(rule.refusal)).keeping_work();
}

}  // namespace tavek::security
