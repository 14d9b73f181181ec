#include "base/money.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace tavek {

namespace {

using Cents = Money::Cents;

// Exponents are clamped well beyond any amount that can be represented, so a text of any length
// cannot overflow the arithmetic below.
constexpr std::int64_t kExponentClamp = 1'000'000'000'000'000LL;

struct Parts {
  bool negative = false;
  std::string digits;      // integer and fraction digits, ASCII, in order
  std::int64_t scale = 0;  // value = digits x 10^scale
};

std::optional<Parts> split(std::u32string_view s) {
  Parts p;
  std::size_t i = 0;
  auto skip_underscores = [&] {
    while (i < s.size() && s[i] == U'_') ++i;
  };
  skip_underscores();
  if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) {
    p.negative = s[i] == U'-';
    ++i;
  }
  std::size_t int_digits = 0, frac_digits = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    if (s[i] == U'_') continue;
    if (s[i] == U'.') {
      if (point) return std::nullopt;
      point = true;
      continue;
    }
    const int d = text::decimal_digit_value(s[i]);
    if (d < 0) break;
    p.digits.push_back(static_cast<char>('0' + d));
    (point ? frac_digits : int_digits)++;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < s.size()) {
    if (s[i] != U'e' && s[i] != U'E') return std::nullopt;
    ++i;
    skip_underscores();
    bool exp_negative = false;
    if (i < s.size() && (s[i] == U'+' || s[i] == U'-')) {
      exp_negative = s[i] == U'-';
      ++i;
    }
    bool any = false;
    for (; i < s.size(); ++i) {
      if (s[i] == U'_') continue;
      const int d = text::decimal_digit_value(s[i]);
      if (d < 0) return std::nullopt;
      any = true;
      if (exponent < kExponentClamp) exponent = exponent * 10 + d;
    }
    if (!any) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  p.scale = exponent - static_cast<std::int64_t>(frac_digits);
  return p;
}

}  // namespace

std::optional<Money> Money::parse(std::string_view input) {
  const std::optional<std::u32string> decoded = text::decode_strict(text::trim(input));
  if (!decoded) return std::nullopt;
  std::optional<Parts> parts = split(*decoded);
  if (!parts) return std::nullopt;
  std::string& digits = parts->digits;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Money();
  digits.erase(0, first);

  // value x 100 = digits x 10^(scale + 2); the integer part of that, rounded on the first digit
  // dropped, is the count of hundredths.
  const std::int64_t n = static_cast<std::int64_t>(digits.size());
  const std::int64_t shift = parts->scale + 2;
  // The amount lies in [10^(n-1+scale), 10^(n+scale)).
  if (n - 1 + parts->scale >= 26) return std::nullopt;
  if (n + shift < 0) return Money();  // below 0.001: rounds to zero
  Cents cents = 0;
  const std::int64_t kept = shift >= 0 ? n : n + shift;  // at most 28 digits by the tests above
  for (std::int64_t k = 0; k < kept; ++k) cents = cents * 10 + (digits[static_cast<std::size_t>(k)] - '0');
  for (std::int64_t k = 0; k < shift; ++k) cents *= 10;
  if (shift < 0 && digits[static_cast<std::size_t>(kept)] >= '5') ++cents;
  if (cents >= kLimitCents) return std::nullopt;
  return Money(parts->negative ? -cents : cents);
}

std::string Money::text() const {
  Cents v = cents_ < 0 ? -cents_ : cents_;
  std::string out;
  int written = 0;
  do {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
    if (++written == 2) out.push_back('.');
  } while (v != 0 || written < 3);
  if (cents_ < 0) out.push_back('-');
  return std::string(out.rbegin(), out.rend());
}

std::optional<Money> percent_of(Money base, Money rate) {
  // Both hold hundredths, so the product holds 10^-4 units and the result in hundredths is the
  // product / 10^4, rounded on the remainder. A result inside the limit (10^28 hundredths) needs a
  // product below 10^32, well inside 128 bits; a product that does not fit in 128 bits is therefore
  // past the limit and needs no wider arithmetic to be refused.
  constexpr Money::Cents kDivisor = 10000;
  Money::Cents product = 0;
  if (__builtin_mul_overflow(base.cents(), rate.cents(), &product)) return std::nullopt;
  Money::Cents q = product / kDivisor;
  const Money::Cents rem = product % kDivisor;
  if (2 * (rem < 0 ? -rem : rem) >= kDivisor) q += product < 0 ? -1 : 1;
  if ((q < 0 ? -q : q) >= Money::kLimitCents) return std::nullopt;
  return Money::from_cents(q);
}

double Money::to_double() const { return std::strtod(text().c_str(), nullptr); }

}  // namespace tavek
