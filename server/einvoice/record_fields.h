#pragma once
// How the e-invoicing documents read the company and client records that users fill in: every
// value through its text form, so a number typed into a text field and one stored as a number read
// alike, and none of these readers ever fails.
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::einvoice::detail {

// The member's text form, trimmed; "" when it is blank or the record is no object.
std::string field_text(const Json& record, std::string_view key);
// The first key's value when it is set, else the second's, then read as field_text. The choice is
// made before trimming, so a first value of blanks alone wins and trims to "".
std::string first_present_text(const Json& record, std::string_view key, std::string_view fallback);
// zatca_digits of the member's value.
std::string field_digits(const Json& record, std::string_view key);
// The member's text form trimmed and upper-cased (Unicode rules), or the default when the member
// is blank; the default stands before trimming, so blanks alone give "".
std::string field_upper(const Json& record, std::string_view key, std::string_view fallback);

}  // namespace tavek::einvoice::detail
