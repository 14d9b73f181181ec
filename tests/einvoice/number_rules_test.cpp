/*
 * Pins how loosely typed JSON values are read as digit strings, money amounts, VAT numbers and
 * version triples. Each test runs a table of inputs through the functions and compares the
 * results, printing the offending input on a mismatch. The VAT table repeats edge cases of the
 * digit table, such as Arabic digits and the extra zero of a double, because they decide whether a
 * number has 15 digits.
 */
#include "server/einvoice/number_rules.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tavek::einvoice {
namespace {

// Null, false, a numeric zero and the empty string give no digits, while the string "0" keeps its
// digit. Other numbers become text first and lose their non-digits afterwards, which is why 3e16
// yields 316.
TEST(ZatcaDigits, KeepsDigitsInOrderAndFoldsArabicOnes) {
  const struct {
    Json in;
    std::string out;
  } cases[] = {
      {"VAT: \u0663\u0661-\u06F2 ab 4", "3124"},
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {0.0, ""},
      {"", ""},
      {"0", "0"},
      {true, ""},
      {300000000000003, "300000000000003"},
      {-42, "42"},
      // A whole double keeps the zero behind its point; from 10^16 up its exponent form counts.
      {300000000000003.0, "3000000000000030"},
      {3e16, "316"},
      {1e-05, "105"},
      // Other digits pass through unfolded.
      {"\u00B2\u0663", "\u00B23"},
      {"\u2460\u0967", "\u2460\u0967"},
      {"\xff"
       "7",
       "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(zatca_digits(c.in), c.out) << c.in.dump();
}

// Text that is not one whole number yields 0.00 instead of an error, so a thousands comma or a
// trailing currency code zeroes the amount. Halves round away from zero, and a result of zero
// drops its minus sign. With two decimals 1e25 takes 28 digits and fits; 1e26 would take 29 and
// reads as zero.
TEST(ZatcaMoney, ReadsValuesThroughTheirTextForm) {
  const struct {
    Json in;
    std::string out;
  } cases[] = {
      {nullptr, "0.00"},
      {false, "0.00"},
      {true, "0.00"},
      {0, "0.00"},
      {"", "0.00"},
      {" 12.5 ", "12.50"},
      {"\u0661\u0662\u0663", "123.00"},
      {"1e2", "100.00"},
      {"1_000.5", "1000.50"},
      {5, "5.00"},
      {"-.5", "-0.50"},
      {2.675, "2.68"},  // from its shortest text, not its binary value
      {-2.345, "-2.35"},
      {1e25, "10000000000000000000000000.00"},
      {1e26, "0.00"},
      {std::numeric_limits<double>::quiet_NaN(), "0.00"},
      {std::numeric_limits<double>::infinity(), "0.00"},
      {"1,000", "0.00"},
      {"1\u066C000", "0.00"},
      {"12 SAR", "0.00"},
      {"1 2", "0.00"},
      {"0x10", "0.00"},
      {"Infinity", "0.00"},
      {"-inf", "0.00"},
      {"nan", "0.00"},
      {"-0.004", "0.00"},
      {"-0.005", "-0.01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zatca_money_text(c.in), c.out) << c.in.dump();
    // The amount and its text have separate entry points, which must agree on the same input.
    EXPECT_EQ(zatca_money(c.in).text(), c.out) << c.in.dump();
  }
}

// Valid means 15 digits after folding, with 3 first and last; a group number must also have 1 as
// its eleventh digit. 200000000010003 has that 1 but is no group, because it is not valid.
TEST(ZatcaVat, ShapeOfAVatNumberAndOfAGroupNumber) {
  const struct {
    Json in;
    bool valid;
    bool group;
  } cases[] = {
      {"300000000000003", true, false},
      {"300 0000 0000 0003", true, false},
      {"VAT 310000000000003", true, false},
      {"\u0663\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0660\u0661\u0660\u0660\u0660\u0663", true,
       true},
      {"300000000010003", true, true},
      {300000000010003, true, true},
      {"300000000020003", true, false},
      {"3000000000000003", false, false},  // 16 digits
      {"300000000000004", false, false},   // last digit
      {"200000000010003", false, false},   // first digit, eleventh digit 1
      {"30000000001000", false, false},    // 14 digits
      {300000000000003.0, false, false},   // a double reads with a trailing zero
      {"\u00B200000000010003", false, false},
      {nullptr, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zatca_vat_valid(c.in), c.valid) << c.in.dump();
    EXPECT_EQ(zatca_is_vat_group(c.in), c.group) << c.in.dump();
  }
}

// A lone number is skipped and a missing third part becomes 0: abc1.x2.3 passes over the 1 and
// gives 2.3.0. A part above 2^64 - 1 empties the whole triple, with no fallback to the parts that
// fit.
TEST(ZatcaVersionTuple, FirstTwoOrThreePartNumber) {
  const struct {
    Json in;
    std::string out;
  } cases[] = {
      {"fatoora 3.4.1", "3.4.1"},
      {"R3.4.1", "3.4.1"},
      {"v2.1", "2.1.0"},
      {"12.0.7-RC1", "12.0.7"},
      {"abc1.x2.3", "2.3.0"},
      {"2.3.x", "2.3.0"},
      {".5.6", "5.6.0"},
      {"007.08", "7.8.0"},
      {"1.2.3.4", "1.2.3"},
      {"\u0663.\u0664", "3.4.0"},
      {3.25, "3.25.0"},
      {"version 11", ""},
      {"3..4", ""},
      {nullptr, ""},
      {"", ""},
      {"18446744073709551615.1", "18446744073709551615.1.0"},
      {"18446744073709551616.1", ""},
      {"1.2.99999999999999999999", ""},
  };
  for (const auto& c : cases) {
    const VersionTriple v = zatca_version_tuple(c.in);
    EXPECT_EQ(v.text(), c.out) << c.in.dump();
    EXPECT_EQ(v.empty(), c.out.empty()) << c.in.dump();
  }
}

}  // namespace
}  // namespace tavek::einvoice
