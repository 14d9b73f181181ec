#include "base/text.h"

#include <cxxabi.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <system_error>
#include <typeinfo>

namespace tavek::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Step {
  char32_t cp;       // the code point when valid
  std::size_t size;  // bytes consumed: the sequence, or the maximal invalid subpart (at least 1)
  bool valid;
};

// One step of UTF-8 decoding at s[i]. An invalid sequence consumes its maximal subpart: the longest
// prefix that could still begin a well-formed sequence, or one byte when the lead byte cannot.
Step next(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {kReplacement, 1, false};
  }
  std::size_t n = 1;
  for (; n <= need; ++n) {
    if (i + n >= s.size()) return {kReplacement, n, false};
    const auto b = static_cast<unsigned char>(s[i + n]);
    const unsigned char min = n == 1 ? lo : 0x80;
    const unsigned char max = n == 1 ? hi : 0xBF;
    if (b < min || b > max) return {kReplacement, n, false};
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, n, true};
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Size of the unit that length and cuts count at s[i]: a whole valid sequence, else one byte.
std::size_t unit_size(std::string_view s, std::size_t i) {
  const Step st = next(s, i);
  return st.valid ? st.size : 1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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
    const Step st = next(s, i);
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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::optional<std::int64_t> parse_int(std::string_view s) {
  const std::string t = trim(s);
  std::string_view v = t;
  std::string_view digits = v;
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
    digits.remove_prefix(1);
    if (v.front() == '+') v.remove_prefix(1);  // from_chars takes '-' only
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (!is_digit(c)) return std::nullopt;
  std::int64_t out = 0;
  const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || ptr != v.data() + v.size()) return std::nullopt;
  return out;
}

std::optional<double> parse_decimal(std::string_view s) {
  const std::string t = trim(s);
  std::string_view v = t;
  std::size_t i = 0;
  bool negative = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) negative = v[i++] == '-';
  const std::size_t body = i;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < v.size() && is_digit(v[i])) ++i, ++int_digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && is_digit(v[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < v.size() && is_digit(v[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != v.size()) return std::nullopt;

  // from_chars takes no leading '+'; the sign is applied afterwards so that "-0" stays -0.0.
  const std::string_view number = v.substr(body);
  double out = 0;
  const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec == std::errc::result_out_of_range) {
    // Too small rounds to zero (or a subnormal); too large has no finite value.
    const std::string copy(number);
    out = std::strtod(copy.c_str(), nullptr);
    if (out == std::numeric_limits<double>::infinity()) return std::nullopt;
  } else if (ec != std::errc() || ptr != number.data() + number.size()) {
    return std::nullopt;
  }
  return negative ? -out : out;
}

double round_half_even(double x, int digits) {
  // Past 323 digits every double is already exact; before -308 every finite double rounds to zero.
  constexpr int kMaxDigits = 323;
  constexpr int kMinDigits = -308;
  if (!std::isfinite(x) || x == 0.0 || digits > kMaxDigits) return x;
  if (digits < kMinDigits) return std::copysign(0.0, x);
  std::string exact;
  if (digits >= 0) {
    // The C library prints the exact binary value rounded in the current (nearest, ties to even)
    // rounding mode, so the printed digits are already the answer.
    char buf[kMaxDigits + 400];
    const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, x);
    exact.assign(buf, static_cast<std::size_t>(n));
  } else {
    // The integer part is exact; whatever lies below it only decides a tie. Round the digit string
    // by hand at the wanted place.
    const double whole = std::trunc(x);
    const bool below = whole != x;
    char buf[400];
    const int n = std::snprintf(buf, sizeof buf, "%.0f", std::fabs(whole));
    std::string d(buf, static_cast<std::size_t>(n));
    const std::size_t drop = static_cast<std::size_t>(-digits);
    if (drop > d.size()) return std::copysign(0.0, x);
    const std::size_t keep = d.size() - drop;
    const std::string rest = d.substr(keep);
    const bool rest_zero = rest.find_first_not_of('0') == std::string::npos;
    const bool half = rest[0] == '5' && rest.find_first_not_of('0', 1) == std::string::npos && !below;
    std::string head = d.substr(0, keep);
    bool up = rest[0] > '5' || (rest[0] == '5' && !half);
    if (half) up = !head.empty() && (head.back() - '0') % 2 == 1;
    if (rest_zero && !below) up = false;
    if (up) {
      std::size_t i = head.size();
      while (i > 0 && head[i - 1] == '9') head[--i] = '0';
      if (i == 0)
        head.insert(head.begin(), '1');
      else
        ++head[i - 1];
    }
    if (head.empty()) head = "0";
    exact = (x < 0 ? "-" : "") + head + std::string(drop, '0');
  }
  const double out = std::strtod(exact.c_str(), nullptr);
  // strtod keeps the sign of "-0.00"; a positive x never prints a sign.
  return out == 0.0 ? std::copysign(0.0, x) : out;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (!st.valid) return false;
    i += st.size;
  }
  return true;
}

std::string decode_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (st.valid)
      out.append(s.substr(i, st.size));
    else
      append_utf8(out, kReplacement);
    i += st.size;
  }
  return out;
}

std::optional<std::u32string> decode_strict(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    if (!st.valid) return std::nullopt;
    out.push_back(st.cp);
    i += st.size;
  }
  return out;
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) append_utf8(out, cp);
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Every byte is looked at whatever the earlier ones were, so the time says nothing about where
  // the texts differ.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff = diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
  return diff == 0;
}

namespace {

std::string icu_case(std::string_view s, bool to_upper) {
  // In the root locale an ASCII text maps letter for letter within ASCII: no ICU string is needed.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return to_upper ? ascii_upper(s) : ascii_lower(s);
  // ICU's UTF-8 reader already replaces ill-formed sequences, but one U+FFFD per maximal
  // subsequence is the system's rule, so decode that way first.
  const std::string valid = is_valid_utf8(s) ? std::string(s) : decode_replacing(s);
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  if (to_upper)
    u.toUpper(icu::Locale::getRoot());
  else
    u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string lower(std::string_view s) { return icu_case(s, false); }
std::string upper(std::string_view s) { return icu_case(s, true); }

bool is_unicode_digit(char32_t cp) {
  const auto type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

int decimal_digit_value(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
  if (u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_DECIMAL) return -1;
  return u_charDigitValue(static_cast<UChar32>(cp));
}

bool is_letter(char32_t cp) { return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0; }

bool is_decimal_digit(char32_t cp) { return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER; }

namespace {

bool printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_hex(std::string& out, char32_t cp, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += "0123456789abcdef"[(cp >> shift) & 15];
}

std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

}  // namespace

std::string quoted(std::string_view s) {
  const bool single = s.find('\'') != std::string_view::npos && s.find('"') == std::string_view::npos;
  const char quote = single ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < s.size();) {
    const Step st = next(s, i);
    const char32_t cp = st.valid ? st.cp : kReplacement;
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (!printable(cp)) {
      if (cp <= 0xFF) {
        out += "\\x";
        append_hex(out, cp, 2);
      } else if (cp <= 0xFFFF) {
        out += "\\u";
        append_hex(out, cp, 4);
      } else {
        out += "\\U";
        append_hex(out, cp, 8);
      }
    } else if (st.valid) {
      out.append(s.substr(i, st.size));
    } else {
      out += encode_utf8(kReplacement);
    }
    i += st.size;
  }
  out += quote;
  return out;
}

std::string failure_repr(const std::exception& e) {
  std::string out = demangled(typeid(e).name()) + "(";
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    out += std::to_string(se->code().value()) + ", ";
  }
  return out + quoted(e.what()) + ")";
}

std::string failure_repr(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return failure_repr(e);
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return (t ? demangled(t->name()) : std::string("unknown")) + "()";
  }
}

}  // namespace tavek::text
