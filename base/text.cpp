#include "base/text.h"

#include <utility>

#include "base/text_detail.h"

namespace tavek::text {

bool is_trim_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

namespace {

// Bounds [begin, end) of s without leading and/or trailing trim-set characters.
std::pair<std::size_t, std::size_t> trim_bounds(std::string_view s, bool left, bool right) {
  // An ASCII byte is always a character of its own, so a text that starts and ends with a visible
  // ASCII character keeps both ends.
  const auto visible = [](char c) { return c > 0x20 && c < 0x7F; };
  if (!s.empty() && visible(s.front()) && visible(s.back())) return {0, s.size()};
  std::size_t begin = s.size(), end = 0;
  bool seen = false;
  for (std::size_t i = 0; i < s.size();) {
    const Utf8Step st = detail::decode_step(s, i);
    if (!(st.valid && is_trim_space(st.cp))) {
      if (!seen) begin = i;
      seen = true;
      end = i + st.size;
    }
    i += st.size;
  }
  if (!seen) return {s.size(), s.size()};
  return {left ? begin : 0, right ? end : s.size()};
}

// Size of the unit that length and cuts count at s[i]: a whole valid sequence, else one byte.
std::size_t unit_size(std::string_view s, std::size_t i) {
  const Utf8Step st = detail::decode_step(s, i);
  return st.valid ? st.size : 1;
}

}  // namespace

std::string trim(std::string_view s) {
  const auto [b, e] = trim_bounds(s, true, true);
  return std::string(s.substr(b, e - b));
}

std::string trim_left(std::string_view s) {
  const auto [b, e] = trim_bounds(s, true, false);
  return std::string(s.substr(b, e - b));
}

std::string trim_right(std::string_view s) {
  const auto [b, e] = trim_bounds(s, false, true);
  return std::string(s.substr(b, e - b));
}

std::string strip_trailing(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return std::string(s);
}

std::vector<std::string> split(std::string_view s, char separator) {
  std::vector<std::string> out;
  for (;;) {
    const std::size_t at = s.find(separator);
    out.emplace_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

std::size_t length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += unit_size(s, i)) ++n;
  return n;
}

std::string cut(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += unit_size(s, i);
  return std::string(s.substr(0, i));
}

std::string cut_tail(std::string_view s, std::size_t n) {
  const std::size_t total = length(s);
  if (n >= total) return std::string(s);
  std::size_t i = 0;
  for (std::size_t k = 0; k < total - n; ++k) i += unit_size(s, i);
  return std::string(s.substr(i));
}

std::string fold_digits(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i + 1 < s.size() && (b == 0xD9 || b == 0xDB)) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      const unsigned char first = b == 0xD9 ? 0xA0 : 0xB0;  // U+0660 / U+06F0
      if (c >= first && c <= first + 9) {
        out.push_back(static_cast<char>('0' + (c - first)));
        ++i;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace tavek::text
