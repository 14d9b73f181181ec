/*
 * Puts the throttle around a secret check supplied by the caller. One key, built from the request,
 * the role and the identity, ties together the wait query, the failure count and the success
 * reset. The check's result picks the path: Passed resets and returns true, Answered leaves
 * without counting, Failed goes on to a 429 or a 401.
 */
#include "server/http/login_throttle.h"

#include <cstdint>
#include <string>

#include "server/http/core/handler.h"
#include "server/security/throttle.h"

namespace tavek::http {

namespace {

void too_many(Handler& handler, std::string message, std::int64_t seconds) {
  Json e = Json::object();
  e["error"] = std::move(message);
  e["retryAfter"] = seconds;
  handler.json(429, e);
}

}  // namespace

bool run_secret_check(Handler& handler, const ThrottleRule& rule,
                      const std::function<SecretCheck(const SettleSuccess& settle)>& check) {
  const std::string key = security::detail::login_guard_key(handler.view(), rule.role, rule.identity);
  if (const std::int64_t wait = security::login_retry_after(key); wait > 0) {
    too_many(handler, std::string(rule.wait_text) + std::to_string(wait) + " ثانية", wait);
    return false;
  }
  bool settled = false;
  // The flag keeps a check that settled early from resetting the key again on return, which would
  // wipe failures counted in between.
  const SettleSuccess settle = [&] {
    if (settled) return;
    settled = true;
    security::login_success(key);
  };
  switch (check(settle)) {
    case SecretCheck::Answered:
      return false;
    case SecretCheck::Passed:
      settle();
      return true;
    case SecretCheck::Failed:
      break;
  }
  std::int64_t locked = 0;
  if (rule.count_before_audit) locked = security::login_failure(key);
  if (rule.audit_failure) rule.audit_failure();
  if (!rule.count_before_audit) locked = security::login_failure(key);
  if (locked > 0) {
    // Whole minutes: 600 seconds reads as 10, while retryAfter keeps the seconds.
    too_many(handler, std::string(rule.lock_text) + std::to_string(locked / 60) + " دقائق", locked);
    return false;
  }
  Json e = Json::object();
  e["error"] = std::string(rule.refusal);
  handler.json(401, e);
  return false;
}

}  // namespace tavek::http
