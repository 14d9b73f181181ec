#pragma once
// Public sign-in numbers: the institution's login code "TV-" + six digits, and the technician's
// five-digit number, unique within the institution's data document. Users type them with or
// without the prefix, with Arabic-Indic digits and with stray spaces.
#include <cstdint>
#include <string>

#include "base/json_text.h"

namespace tavek::security {

// "TV-" and the number with leading zeros to at least six digits (seven or more are written whole).
std::string make_code(std::int64_t number);
// The same for a number given as a JSON value: integers, doubles (cut toward zero), booleans and
// text holding a whole number. Throws ValueError for anything else.
std::string make_code(const Json& number);

// The canonical "TV-000042" form of a typed code (prefix in any case or left out), or "" when the
// value is not a code of 1..999999.
std::string normalize_tenant_login_code(const Json& value);
// The canonical five-digit form "00042" of a typed technician number, or "" when the value is not a
// number of 1..10000.
std::string normalize_technician_number(const Json& value);

// Gives every technician object of the document's "techs" a valid, unique techNumber in place: the
// first holder of a valid number (in list order) keeps it, normalized; the others, ordered by id
// (numeric ids first, by value, then the rest by text), get the smallest free numbers. Only
// techNumber members are written. True when any was written. Throws ValueError when "techs" holds
// more than 10000 elements, before anything changes.
bool ensure_technician_numbers(Json& data);

}  // namespace tavek::security
