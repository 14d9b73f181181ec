#include "base/money.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tavek {
namespace {

// Each readable text with the two-decimal text it rounds to; nullopt for an unreadable text.
TEST(MoneyParse, ReadsTheDecimalGrammarAndRoundsHalfUp) {
  const std::string nines26(26, '9');
  const std::string one_then_25_zeros = "1" + std::string(25, '0');
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"12.5", "12.50"},
      {" 12.5 ", "12.50"},
      {"+7", "7.00"},
      {"5.", "5.00"},
      {".5", "0.50"},
      {"-.5", "-0.50"},
      {"1e2", "100.00"},
      {"1E-2", "0.01"},
      {"25e-1", "2.50"},
      {"1_000.5", "1000.50"},
      {"_1__0_", "10.00"},
      {"\u0661\u0662\u0663", "123.00"},         // Arabic-Indic
      {"\uFF11\uFF12.\uFF15", "12.50"},         // fullwidth
      {"\u06F1\u06F2\u06F3.\u06F4", "123.40"},  // Extended Arabic-Indic
      // Ties go away from zero, on the decimal digits.
      {"2.345", "2.35"},
      {"-2.345", "-2.35"},
      {"0.005", "0.01"},
      {"-0.005", "-0.01"},
      {"2.344", "2.34"},
      {"2.675", "2.68"},
      {"0.0049999999999999999999999999999", "0.00"},
      // A negative amount that rounds to zero has no sign.
      {"-0.004", "0.00"},
      {"-0", "0.00"},
      {"-0e5", "0.00"},
      // The 10^26 limit, on both sides.
      {nines26 + ".994", nines26 + ".99"},
      {nines26 + ".995", std::nullopt},
      {one_then_25_zeros, one_then_25_zeros + ".00"},
      {"1e26", std::nullopt},
      {"1e25", one_then_25_zeros + ".00"},
      {"0.00000000000001e39", one_then_25_zeros + ".00"},
      {"0.00000000000001e40", std::nullopt},
      // Exponents far out of range are settled without building the number.
      {"1e999999999999999999999999999999", std::nullopt},
      {"1e-999999999999999999999999999999", "0.00"},
      {"0e999999999999999999999999999999", "0.00"},
      {"123456789e-999999999", "0.00"},
      {"1" + std::string(5000, '0') + "e-5000", "1.00"},
      {"0." + std::string(5000, '0') + "5e5001", "5.00"},
      // Unreadable.
      {"", std::nullopt},
      {".", std::nullopt},
      {"_", std::nullopt},
      {"-", std::nullopt},
      {"1,000", std::nullopt},
      {"1\u066C000", std::nullopt},  // Arabic thousands separator
      {"1\u066B5", std::nullopt},    // Arabic decimal separator
      {"12 SAR", std::nullopt},
      {"SAR12", std::nullopt},
      {"1 000", std::nullopt},
      {"1.2.3", std::nullopt},
      {"0x1A", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"1e+", std::nullopt},
      {"+-1", std::nullopt},
      {"Infinity", std::nullopt},
      {"-inf", std::nullopt},
      {"NaN", std::nullopt},
      {"nan12", std::nullopt},
      {"sNaN", std::nullopt},
      {"\u00B2", std::nullopt},  // superscript two is a digit but not a decimal digit
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    const std::optional<Money> m = Money::parse(c.in);
    ASSERT_EQ(m.has_value(), c.out.has_value()) << c.in.substr(0, 60);
    if (m) {
      EXPECT_EQ(m->text(), *c.out) << c.in.substr(0, 60);
    }
  }
}

TEST(Money, ArithmeticComparisonAndDoubles) {
  const Money a = *Money::parse("10.25");
  const Money b = *Money::parse("0.75");
  EXPECT_EQ((a + b).text(), "11.00");
  EXPECT_EQ((b - a).text(), "-9.50");
  EXPECT_EQ((-a).text(), "-10.25");
  Money c = a;
  c += b;
  c -= *Money::parse("1");
  EXPECT_EQ(c.text(), "10.00");
  EXPECT_LT(b, a);
  EXPECT_GT(-b, -a);
  EXPECT_EQ(a, Money::from_cents(1025));
  EXPECT_EQ(Money().text(), "0.00");
  EXPECT_TRUE(Money().is_zero());
  EXPECT_TRUE((b - a).is_negative());
  EXPECT_EQ(a.to_double(), 10.25);
  EXPECT_EQ(Money::parse("0.1")->to_double(), 0.1);
  // Two amounts near the limit still add exactly.
  const Money big = Money::from_cents(Money::kLimitCents - 1);
  EXPECT_EQ((big + big - big), big);
}

TEST(PercentOf, RoundsTheExactProductHalfAwayFromZero) {
  const struct {
    const char* base;
    const char* rate;
    const char* out;  // nullptr: past the limit
  } cases[] = {
      {"100", "15", "15.00"},
      {"0.10", "5", "0.01"},     // 0.005
      {"0.10", "4.99", "0.00"},  // 0.00499
      {"33.33", "15", "5.00"},   // 4.9995
      {"-0.10", "5", "-0.01"},
      {"0.10", "-5", "-0.01"},
      {"-0.10", "-5", "0.01"},
      {"-33.33", "15", "-5.00"},
      {"100", "12.35", "12.35"},
      {"0", "15", "0.00"},
      {"-0.01", "0.01", "0.00"},  // no negative zero
      // The largest amount at 100 % stays; one hundredth of a percent more is past the limit.
      {"99999999999999999999999999.99", "100", "99999999999999999999999999.99"},
      {"99999999999999999999999999.99", "100.01", nullptr},
      {"-99999999999999999999999999.99", "-100.01", nullptr},
      // A product past 128 bits.
      {"99999999999999999999999999.99", "99999999999999999999999999.99", nullptr},
      {"-99999999999999999999999999.99", "99999999999999999999999999.99", nullptr},
  };
  for (const auto& c : cases) {
    const std::optional<Money> r = percent_of(*Money::parse(c.base), *Money::parse(c.rate));
    if (c.out == nullptr) {
      EXPECT_FALSE(r) << c.base << " x " << c.rate;
    } else {
      ASSERT_TRUE(r) << c.base << " x " << c.rate;
      EXPECT_EQ(r->text(), c.out) << c.base << " x " << c.rate;
    }
  }
}

}  // namespace
}  // namespace tavek
