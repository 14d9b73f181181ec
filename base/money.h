#pragma once
// Money: an exact decimal amount with two fraction digits, held as a whole count of hundredths in
// 128 bits. Amounts are read from decimal text and rounded half-up (ties away from zero) on the
// decimal digits themselves; a binary double never stands in between. Doubles come out only where
// a REAL value is stored or reported.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace tavek {

class Money {
 public:
  __extension__ typedef __int128 Cents;

  // Amounts stay below 10^26 in magnitude (28 significant digits with the two decimals).
  static constexpr Cents kLimitCents = static_cast<Cents>(10000000000000000LL) * 1000000000000LL;

  constexpr Money() = default;
  static constexpr Money from_cents(Cents cents) { return Money(cents); }

  // Reads a decimal amount: white space around it (the trim set), an optional sign, digits with an
  // optional point and fraction ("5." and ".5", not "."), an optional exponent (e or E, optional
  // sign, digits). Digits of any script count; every underscore is ignored. The amount is rounded
  // to 0.01, ties away from zero. No value for anything else (grouping separators, a currency
  // sign, inner white space, infinities, NaN) or when the rounded amount reaches 10^26. A huge or
  // tiny exponent is settled from the digit counts, without building the number.
  static std::optional<Money> parse(std::string_view text);

  constexpr Cents cents() const { return cents_; }
  constexpr bool is_zero() const { return cents_ == 0; }
  constexpr bool is_negative() const { return cents_ < 0; }

  // Plain positional text with exactly two decimals: "12.50", "-2.35", "0.00"; never an exponent
  // or grouping. Zero has no sign.
  std::string text() const;
  // The double nearest to the text (for REAL columns and reports).
  double to_double() const;

  constexpr Money operator-() const { return Money(-cents_); }
  constexpr Money operator+(Money other) const { return Money(cents_ + other.cents_); }
  constexpr Money operator-(Money other) const { return Money(cents_ - other.cents_); }
  constexpr Money& operator+=(Money other) {
    cents_ += other.cents_;
    return *this;
  }
  constexpr Money& operator-=(Money other) {
    cents_ -= other.cents_;
    return *this;
  }
  constexpr bool operator==(const Money&) const = default;
  constexpr std::strong_ordering operator<=>(const Money&) const = default;

 private:
  constexpr explicit Money(Cents cents) : cents_(cents) {}
  Cents cents_ = 0;
};

// base x rate / 100 (a percentage of an amount), computed exactly and rounded to 0.01, ties away
// from zero for either sign. No value when the result reaches 10^26, the limit of every amount.
std::optional<Money> percent_of(Money base, Money rate);

}  // namespace tavek
