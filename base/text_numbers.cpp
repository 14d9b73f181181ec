#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "base/text.h"

namespace tavek::text {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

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

}  // namespace tavek::text
