#pragma once
// The steps every check of a secret typed by a person goes through (the institution, technician and
// owner sign-ins, the access-code and owner key changes): a locked key is refused before the secret
// is looked at; a failure writes its audit row and is counted, and the failure that locks the key is
// refused with the lock time; a success forgets the key's record. Records are kept per role, typed
// identity and client address.
#include <functional>
#include <string_view>

#include "base/json_text.h"
#include "server/security/request_view.h"

namespace tavek::security {

// The refusal texts the sign-ins share, and those the checks of a change share.
inline constexpr std::string_view kLoginWait = "محاولات دخول كثيرة. حاول بعد ";
inline constexpr std::string_view kLoginLock = "تم إيقاف المحاولات مؤقتًا لمدة ";
inline constexpr std::string_view kCheckWait = "محاولات تحقق كثيرة. حاول بعد ";

struct ThrottleRule {
  std::string_view role;
  Json identity;
  std::string_view wait_text;  // the refusal's text before the seconds still to wait (" ثانية" follows)
  std::string_view lock_text;  // the refusal's text before the lock's whole minutes (" دقائق" follows)
  std::string_view refusal;    // the text of a failure that does not lock
  // The failure's audit row, written on the caller's own terms; may be empty.
  std::function<void()> audit_failure;
  // The owner sign-in counts the failure before it writes its row.
  bool count_before_audit = false;
};

enum class SecretCheck { Passed, Failed };

// Forgets the key's record; the check calls it at the moment its success is settled, before any
// success work. A passing check that did not call it has it called on its return.
using SettleSuccess = std::function<void()>;

// Runs the steps around check for the request. Returns when the secret passed, so the caller goes on
// with its success work. Otherwise throws a Refusal that keeps the work written before it (the
// failure's audit row stays with the caller's connection): TooMany with "retryAfter" (the seconds
// to wait) for a locked key, or for the failure that locks it; Unauthorized with the rule's text for
// any other failure. A Refusal that check throws itself is passed on and nothing is counted.
void run_secret_check(const RequestView& request, const ThrottleRule& rule,
                      const std::function<SecretCheck(const SettleSuccess& settle)>& check);

}  // namespace tavek::security
