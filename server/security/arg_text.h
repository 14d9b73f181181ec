#pragma once
// How the security helpers read an argument that may come straight from a JSON document: anything
// blank (absent, null, false, zero, empty text, empty list or object) is empty text, any other value
// its ordinary text form.
#include <string>

#include "base/json_text.h"
#include "base/value.h"

namespace tavek::security::detail {

inline std::string arg_text(const Json& value) {
  return value::is_blank(value) ? std::string() : value::text_form(value);
}

}  // namespace tavek::security::detail
