#include <optional>
#include <string>
#include <string_view>

#include "base/text.h"
#include "base/text_detail.h"

namespace tavek::text {

Utf8Step decode_step(std::string_view s, std::size_t i) { return detail::decode_step(s, i); }

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = detail::decode_step(s, i);
    if (!st.valid) return false;
    i += st.size;
  }
  return true;
}

std::string decode_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = detail::decode_step(s, i);
    if (st.valid)
      out.append(s.substr(i, st.size));
    else
      detail::append_utf8(out, detail::kReplacement);
    i += st.size;
  }
  return out;
}

std::optional<std::u32string> decode_strict(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = detail::decode_step(s, i);
    if (!st.valid) return std::nullopt;
    out.push_back(st.cp);
    i += st.size;
  }
  return out;
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  detail::append_utf8(out, cp);
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) detail::append_utf8(out, cp);
  return out;
}

}  // namespace tavek::text
