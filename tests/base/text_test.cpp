#include "base/text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/json_text.h"
#include "tests/support/test_support.h"

namespace tavek {
namespace {

using text::encode_utf8;

std::set<char32_t> reference_trim_set() {
  std::istringstream in(testing::read_data("trim_whitespace.txt"));
  std::set<char32_t> set;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.front() != '#')
      set.insert(static_cast<char32_t>(std::stoul(line, nullptr, 16)));
  return set;
}

TEST(Trim, RemovesExactlyTheReferenceSet) {
  const std::set<char32_t> set = reference_trim_set();
  ASSERT_EQ(set.size(), 29u);
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    ASSERT_EQ(text::is_trim_space(cp), set.count(cp) == 1) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : set) {
    const std::string sp = encode_utf8(cp);
    EXPECT_EQ(text::trim(sp + sp + "x y" + sp), "x y") << std::hex << static_cast<unsigned>(cp);
    EXPECT_EQ(text::trim_left(sp + "x" + sp), "x" + sp);
    EXPECT_EQ(text::trim_right(sp + "x" + sp), sp + "x");
  }
}

TEST(Trim, KeepsZeroWidthCharactersAndHandlesEdges) {
  const std::string zwsp = encode_utf8(U'\u200B'), bom = encode_utf8(U'\uFEFF');
  EXPECT_EQ(text::trim(zwsp + "x" + zwsp), zwsp + "x" + zwsp);
  EXPECT_EQ(text::trim(bom + " x"), bom + " x");
  EXPECT_EQ(text::trim(""), "");
  EXPECT_EQ(text::trim(" \t\u3000\n"), "");
  EXPECT_EQ(text::trim_left(" \u00a0"), "");
  EXPECT_EQ(text::trim_right("\u2028 "), "");
  EXPECT_EQ(text::trim(" \xff "), "\xff");  // an invalid byte is content, not space
  EXPECT_EQ(text::strip_trailing("a.b..", '.'), "a.b");
  EXPECT_EQ(text::strip_trailing("//", '/'), "");
  EXPECT_EQ(text::strip_trailing("/a/ ", '/'), "/a/ ");
}

TEST(Split, KeepsEveryPieceBetweenSeparators) {
  EXPECT_EQ(text::split("a::b:", ':'), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(text::split("", ':'), (std::vector<std::string>{""}));
  EXPECT_EQ(text::split("/bin", ':'), (std::vector<std::string>{"/bin"}));
}

TEST(CodePoints, CountAndCutArabicTextWithoutSplittingSequences) {
  const std::string s = "مرحبا بكم";  // 9 code points, 17 bytes
  EXPECT_EQ(text::length(s), 9u);
  EXPECT_EQ(text::cut(s, 3), "مرح");
  EXPECT_EQ(text::cut(s, 0), "");
  EXPECT_EQ(text::cut(s, 9), s);
  EXPECT_EQ(text::cut(s, 50), s);
  EXPECT_EQ(text::cut_tail(s, 3), "بكم");
  EXPECT_EQ(text::cut_tail(s, 0), "");
  EXPECT_EQ(text::cut_tail(s, 50), s);

  const std::string mixed = "a😀ع";
  EXPECT_EQ(text::length(mixed), 3u);
  EXPECT_EQ(text::cut(mixed, 2), "a😀");
  EXPECT_EQ(text::cut_tail(mixed, 2), "😀ع");

  // A broken sequence counts byte by byte and is never merged with its neighbours.
  EXPECT_EQ(text::length("a\xd8"), 2u);
  EXPECT_EQ(text::length("\xe2\x82"
                         "b"),
            3u);
  EXPECT_EQ(text::cut("\xd8\xb9\xd8", 1), "\xd8\xb9");
  EXPECT_EQ(text::cut_tail("\xd8\xb9\xd8", 1), "\xd8");
}

TEST(FoldDigits, TurnsBothArabicDigitSetsIntoAscii) {
  EXPECT_EQ(text::fold_digits("٠١٢٣٤٥٦٧٨٩"), "0123456789");
  EXPECT_EQ(text::fold_digits("۰۱۲۳۴۵۶۷۸۹"), "0123456789");
  EXPECT_EQ(text::fold_digits("جوال ٠٥٥ و۷۸ x9"), "جوال 055 و78 x9");
  // Letters sharing the digits' lead bytes (U+0644, U+06CC) and a dangling lead byte stay as they are.
  EXPECT_EQ(text::fold_digits("لی\xd9"), "لی\xd9");
}

TEST(AsciiCase, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(text::ascii_lower("AbZ-Éع"), "abz-Éع");
  EXPECT_EQ(text::ascii_upper("abz-éع"), "ABZ-éع");
}

TEST(UnicodeCase, MapsFullCaseAndKeepsWhatHasNoCase) {
  struct Case {
    const char* in;
    const char* lower;
    const char* upper;
  };
  const Case cases[] = {
      {"TV-000012abc", "tv-000012abc", "TV-000012ABC"},
      {"Straße", "straße", "STRASSE"},
      {"ÉCOLE", "école", "ÉCOLE"},
      {"İstanbul", "i̇stanbul", "İSTANBUL"},
      {"ΣΟΦΊΑ", "σοφία", "ΣΟΦΊΑ"},
      {"مؤسسة ٤٥", "مؤسسة ٤٥", "مؤسسة ٤٥"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::lower(c.in), c.lower) << c.in;
    EXPECT_EQ(text::upper(c.in), c.upper) << c.in;
  }
  EXPECT_EQ(text::lower("A\xff"
                        "B"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(UnicodeDigit, AcceptsDecimalAndDigitTypesOnly) {
  for (char32_t cp : {U'0', U'9', U'\u0660', U'\u06F5', U'\u0966', U'\u00B2', U'\u2460', U'\uFF13'})
    EXPECT_TRUE(text::is_unicode_digit(cp)) << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {U'a', U'-', U'\u00BD', U'\u2167', U'\u4E00', U' '})
    EXPECT_FALSE(text::is_unicode_digit(cp)) << static_cast<std::uint32_t>(cp);
}

TEST(DecimalDigitValue, OnlyDecimalDigitsOfAnyScriptHaveAValue) {
  const struct {
    char32_t cp;
    int value;
  } cases[] = {{U'7', 7},       {U'\u0663', 3},  {U'\u06F9', 9},  {U'\uFF15', 5}, {U'\u0968', 2},
               {U'\u00B2', -1}, {U'\u2460', -1}, {U'\u00BD', -1}, {U'a', -1},     {U'_', -1}};
  for (const auto& c : cases)
    EXPECT_EQ(text::decimal_digit_value(c.cp), c.value) << static_cast<std::uint32_t>(c.cp);
}

TEST(LetterAndDecimalDigit, FollowTheGeneralCategories) {
  const struct {
    char32_t cp;
    bool letter;
    bool digit;
  } cases[] = {
      {U'a', true, false},       {U'Z', true, false},       {U'\u00E9', true, false},  // é
      {U'\u0628', true, false},  {U'\u0629', true, false},  {U'\u06A9', true, false},  // ب ة ک
      {U'\u0640', true, false},  // tatweel is a modifier letter
      {U'\u064E', false, false}, {U'\u0670', false, false}, {U'\u0301', false, false},  // marks
      {U'5', false, true},       {U'\u0660', false, true},  {U'\u0669', false, true},
      {U'\u06F0', false, true},  {U'\u06F9', false, true},  {U'\uFF15', false, true},
      {U'\u00B2', false, false}, {U'\u2460', false, false}, {U'\u00BD', false, false},
      {U'_', false, false},      {U'\u060C', false, false}, {U'$', false, false},
      {U' ', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_letter(c.cp), c.letter) << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(text::is_decimal_digit(c.cp), c.digit) << static_cast<std::uint32_t>(c.cp);
  }
}

TEST(ParseInt, ReadsTheWholeNumberGrammar) {
  const struct {
    const char* in;
    std::optional<std::int64_t> out;
  } cases[] = {
      {" 8800 ", 8800},
      {"0", 0},
      {"+5", 5},
      {"-5", -5},
      {"007", 7},
      {"\u00a042\u3000", 42},
      {"\t-0\n", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1_000", std::nullopt},
      {"1,000", std::nullopt},
      {"1 000", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"--1", std::nullopt},
      {"+-1", std::nullopt},
      {"-+1", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"٥", std::nullopt},
      {"5\u200b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_int(c.in), c.out) << '"' << c.in << '"';
}

TEST(ParseDecimal, ReadsDecimalsAndRefusesEverythingElse) {
  const struct {
    const char* in;
    std::optional<double> out;
  } cases[] = {
      {"1.5", 1.5},
      {"-2e3", -2000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {" +3.25 ", 3.25},
      {"7", 7.0},
      {"1E-2", 0.01},
      {"0.1", 0.1},
      {"1e-400", 0.0},
      {"1e400", std::nullopt},
      {"nan", std::nullopt},
      {"NaN", std::nullopt},
      {"inf", std::nullopt},
      {"-Infinity", std::nullopt},
      {"0x10", std::nullopt},
      {"1_0", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"-.", std::nullopt},
      {"e5", std::nullopt},
      {"1e", std::nullopt},
      {"1e+", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1,5", std::nullopt},
      {"--1", std::nullopt},
      {"1 2", std::nullopt},
      {"1d", std::nullopt},
      {"1f", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(text::parse_decimal(c.in), c.out) << '"' << c.in << '"';
  const auto negative_zero = text::parse_decimal("-0");
  ASSERT_TRUE(negative_zero.has_value());
  EXPECT_TRUE(std::signbit(*negative_zero));
}

TEST(RoundHalfEven, MatchesEveryReferenceVectorAtTwoDigits) {
  const auto rows = testing::read_data_table("round2_half_even.tsv");
  ASSERT_GT(rows.size(), 500u);
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 3u);
    const double x = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(row[0], nullptr, 16)));
    EXPECT_EQ(json::format_double(text::round_half_even(x, 2)), row[2]) << row[0] << " " << row[1];
  }
}

TEST(RoundHalfEven, RoundsTheExactValueAtAnyPlace) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double x;
    int digits;
    double out;
  } cases[] = {
      {2.5, 0, 2.0},         {3.5, 0, 4.0},         {-2.5, 0, -2.0},
      {0.5, 0, 0.0},         {1250.0, -2, 1200.0},  {1350.0, -2, 1400.0},
      {1250.4, -2, 1300.0},  {1249.9, -2, 1200.0},  {-1250.0, -2, -1200.0},
      {9999.0, -2, 10000.0}, {5000.0, -4, 0.0},     {5000.5, -4, 10000.0},
      {50000.0, -6, 0.0},    {123.456, 5, 123.456}, {1e300, 2, 1e300},
      {5e-324, 2, 0.0},      {0.1, 400, 0.1},       {123.0, -400, 0.0},
      {inf, 2, inf},         {-inf, 2, -inf},       {1.7976931348623157e308, -308, inf},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::round_half_even(c.x, c.digits), c.out) << c.x << " at " << c.digits;
  EXPECT_TRUE(std::isnan(text::round_half_even(std::nan(""), 2)));
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.001, 2)));
  EXPECT_TRUE(std::signbit(text::round_half_even(-0.0, 2)));
  EXPECT_FALSE(std::signbit(text::round_half_even(0.004, 2)));
}

TEST(Utf8, ValidatesStrictly) {
  const struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc", true},
      {"عربي", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBF", true},          // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},      // U+10FFFF
      {std::string("a\0b", 3), true},  // NUL is a character
      {"\xC0\x80", false},             // overlong NUL
      {"\xC1\xBF", false},             // overlong
      {"\xE0\x9F\xBF", false},         // overlong
      {"\xF0\x8F\xBF\xBF", false},     // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xED\xBF\xBF", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\x80", false},  // lone continuation byte
      {"\xD8", false},  // truncated
      {"\xE2\x82", false},
      {"\xD8\x41", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::is_valid_utf8(c.in), c.valid) << ::testing::PrintToString(c.in);
    EXPECT_EQ(text::decode_strict(c.in).has_value(), c.valid) << ::testing::PrintToString(c.in);
  }
}

TEST(Utf8, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string in, out;
  } cases[] = {
      {"abc", "abc"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
      {"\xE2\x82", r},            // truncated sequence: one replacement
      {"\xE2\x82\x41", r + "A"},  //
      {"\xF0\x9F\x98", r},        //
      {"\xF0\x9F\x98"
       "x",
       r + "x"},                    //
      {"\xED\xA0\x80", r + r + r},  // surrogate: ED cannot start it
      {"\xE0\x80\x80", r + r + r},  // overlong
      {"\xC0\xAF", r + r},          //
      {"\xF4\x90\x80\x80", r + r + r + r},
      {"\xFF\xFE", r + r},
      {"ع\xD8", "ع" + r},
      {r, r},  // a real U+FFFD passes through
  };
  for (const auto& c : cases)
    EXPECT_EQ(text::decode_replacing(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(Utf8, DecodesOneStepAtATime) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t size;
    bool valid;
  };
  for (const Case& c : std::vector<Case>{{"a", U'a', 1, true},
                                         {"\xD8\xB9", 0x0639, 2, true},
                                         {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
                                         {"\xE0\x80\x80", 0xFFFD, 1, false},  // overlong
                                         {"\xED\xA0\x80", 0xFFFD, 1, false},  // surrogate
                                         {"\xE2\x82", 0xFFFD, 2, false},      // cut
                                         {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
                                         {"\x80", 0xFFFD, 1, false}}) {
    const text::Utf8Step step = text::decode_step(c.bytes, 0);
    EXPECT_EQ(step.valid, c.valid) << c.bytes;
    EXPECT_EQ(step.size, c.size) << c.bytes;
    EXPECT_EQ(step.cp, c.cp) << c.bytes;
  }
}

TEST(Utf8, EncodesAndDecodesEveryLength) {
  const std::u32string cps = {0x0,   0x41,   0x7F,   0x80,    0x639,   0x7FF,
                              0x800, 0xFFFD, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  const std::string bytes = encode_utf8(cps);
  EXPECT_EQ(bytes.size(), 1u + 1 + 1 + 2 + 2 + 2 + 3 + 3 + 3 + 4 + 4 + 4);
  EXPECT_EQ(text::decode_strict(bytes), cps);
  EXPECT_EQ(encode_utf8(U'\u0639'), "ع");
  // Code points that UTF-8 cannot carry come out as U+FFFD rather than as broken bytes.
  EXPECT_EQ(encode_utf8(char32_t{0xD800}), "\xEF\xBF\xBD");
  EXPECT_EQ(encode_utf8(char32_t{0x110000}), "\xEF\xBF\xBD");
}

TEST(ConstantTimeEqual, ComparesBytes) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"abc", "abc", true},
      {"abc", "abd", false},
      {"abc", "ab", false},
      {"Abc", "abc", false},
      {"رمز٥", "رمز٥", true},
      {"رمز٥", "رمز٦", false},
      {"رمز", "abcdef", false},  // same byte length, different text
      {"\xff\x80", "\xff\x80", true},
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::constant_time_equal(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Quoted, EscapesWhatIsNotPrintable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tback\\", "'tab\\tback\\\\'"},
      {"line\r\nend", "'line\\r\\nend'"},
      {"\x01\x7f", "'\\x01\\x7f'"},
      {"next\u0085", "'next\\x85'"},        // a control character above ASCII
      {"no\u00a0break", "'no\\xa0break'"},  // a separator other than the blank
      {"rtl\u200fmark", "'rtl\\u200fmark'"},
      {"line\u2028sep", "'line\\u2028sep'"},
      {"private\U000F0001", "'private\\U000f0001'"},
      {"خطأ في القاعدة \uFFFD", "'خطأ في القاعدة \uFFFD'"},
      {"bad\xff", "'bad\uFFFD'"},
      {"", "''"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::quoted(c.in), c.out) << c.in;
}

TEST(FailureRepr, TypeThenNumberOrQuotedMessage) {
  EXPECT_EQ(text::failure_repr(std::runtime_error("disk 'full'")), "std::runtime_error(\"disk 'full'\")");
  const std::system_error denied(std::make_error_code(std::errc::permission_denied), "open");
  EXPECT_EQ(text::failure_repr(denied), "std::system_error(13, 'open: Permission denied')");
  EXPECT_EQ(text::failure_repr(std::make_exception_ptr(42)), "int()");
  EXPECT_EQ(text::failure_repr(std::make_exception_ptr(std::logic_error("x"))), "std::logic_error('x')");
}

}  // namespace
}  // namespace tavek
