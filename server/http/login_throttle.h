#pragma once
// The steps every check of a secret typed by a person goes through (the institution, technician and
// owner sign-ins, the access-code and owner key changes): a locked key is answered 429 before the
// secret is looked at; a failure writes its audit row and is counted, and the failure that locks
// the key is answered 429 with the lock time; a success forgets the key's record. Records are kept
// per role, typed identity and client address.
#include <functional>
#include <string_view>

#include "base/json_text.h"

namespace tavek::http {

class Handler;

struct ThrottleRule {
  std::string_view role;
  Json identity;
  std::string_view wait_text;  // the 429 text before the seconds still to wait (" ثانية" follows)
  std::string_view lock_text;  // the 429 text before the lock's whole minutes (" دقائق" follows)
  std::string_view refusal;    // the 401 text of a failure that does not lock
  // The failure's audit row, written on the route's own terms; may be empty.
  std::function<void()> audit_failure;
  // The owner sign-in counts the failure before it writes its row.
  bool count_before_audit = false;
};

enum class SecretCheck {
  Passed,
  Failed,
  Answered,  // the check wrote a reply of its own; nothing is counted
};

// Forgets the key's record; the check calls it at the moment its success is settled, before any
// success work. A passing check that did not call it has it called on its return.
using SettleSuccess = std::function<void()>;

// Runs the steps around check. True when the secret passed (the route goes on with its success
// work); false when the reply has been written (429, 401, or the check's own).
bool run_secret_check(Handler& handler, const ThrottleRule& rule,
                      const std::function<SecretCheck(const SettleSuccess& settle)>& check);

}  // namespace tavek::http
