#pragma once
// The system's one meaning of "blank" and of a value's text form.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::value {

// Blank: absent (nullptr), null, false, 0, 0.0, empty text, empty list, empty object.
bool is_blank(const Json* v);
inline bool is_blank(const Json& v) { return is_blank(&v); }
// A flag "is set" is the opposite of blank.
inline bool is_set(const Json* v) { return !is_blank(v); }
inline bool is_set(const Json& v) { return !is_blank(&v); }

enum class NullText { None, Empty };

// Text form: text unchanged; integers in decimal; doubles as json::format_double; true/false as
// "True"/"False"; null (and absent) as "None" or "" as the caller says; lists and objects as their
// spaced JSON text.
std::string text_form(const Json* v, NullText null_text = NullText::Empty);
inline std::string text_form(const Json& v, NullText null_text = NullText::Empty) {
  return text_form(&v, null_text);
}

// Whole-number reading: an integer unchanged, a fractional number cut toward zero, true and false as
// 1 and 0, text holding an optionally signed whole decimal number with white space around it. No
// value for anything else (fractional text, words, lists, objects, null, NaN, infinities). A number
// beyond 64 bits has no value either, unless saturate is set: then it reads as the 64-bit limit of
// its sign, so that callers clamping the result keep the value's direction.
std::optional<std::int64_t> whole_number(const Json* v, bool saturate = false);
inline std::optional<std::int64_t> whole_number(const Json& v, bool saturate = false) {
  return whole_number(&v, saturate);
}

// Member lookup that never throws: nullptr when v is not an object or has no such member.
const Json* member(const Json& v, std::string_view name);

// v[name] = item for an object v, except that a new member never copies the others: an object read
// from text has no room to spare, and Json's own growth copies every member to the larger list (their
// const names keep them from moving), which on a large document is a copy of much of it.
void set_member(Json& v, std::string_view name, Json item);

// The member itself, or null when there is none.
const Json& member_or_null(const Json& v, std::string_view name);
// The member when it is a list, else the empty list.
const Json& list_or_empty(const Json& v, std::string_view name);

// The text form of a member, absent and null giving "": how a stored column or a sent field is read
// when only a missing value is "no text".
std::string member_text(const Json& v, std::string_view name);

// The text form of a value that is set, "" for a blank one (0, false and empty lists included): how
// a value is read when every blank means "no text".
std::string text_or_empty(const Json* v);
inline std::string text_or_empty(const Json& v) { return text_or_empty(&v); }
// The same for a member of v.
inline std::string text_or_empty(const Json& v, std::string_view name) {
  return text_or_empty(member(v, name));
}

}  // namespace tavek::value
