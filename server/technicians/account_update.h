#pragma once
// The institution switches a technician's sign-in account on or off and sets its password. The
// account row, its audit row and the change are one transaction; the technician's memory sessions
// end at once when the account goes off or its password changes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json_text.h"
#include "server/store/unit_of_work.h"

namespace tavek::technicians {

// On c, in the caller's locked section: writes the account row and its audit
// row and returns {"account": ...}. Refuses NotFound for an unknown tenant or technician and Invalid
// for the password rules or an account without a password, before anything is written.
Json update_tech_account(store::LockedConnection& c, std::int64_t tenant_id, const std::string& tech_id,
                         const Json& body);

// The longest technician password. A longer one is refused when it is set and never matches at
// sign-in: cut to fit, its first characters could be the stored password itself.
inline constexpr std::size_t kTechPasswordChars = 128;

// The refusal text of a new password, or "" when it passes: 8 to 128 characters, one letter of any
// script and one decimal digit of any script.
std::string password_rule_refusal(const std::string& code);

}  // namespace tavek::technicians
