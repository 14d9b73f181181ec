#pragma once
// Text rules shared by the whole system: trimming, code-point lengths and cuts, digit folding,
// number readers that never throw, UTF-8 decoding and constant-time comparison.
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavek::text {

// True for the white-space set that trim removes: U+0009..U+000D, U+001C..U+001F, U+0020, U+0085,
// U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_trim_space(char32_t cp);
std::string trim(std::string_view s);
std::string trim_left(std::string_view s);
std::string trim_right(std::string_view s);
// s without the run of c that ends it: "a.b.." and '.' give "a.b", "//" and '/' give "".
std::string strip_trailing(std::string_view s, char c);
// The pieces of s between separators, empty ones kept: "a::b" and ':' give "a", "", "b"; "" gives
// one empty piece.
std::vector<std::string> split(std::string_view s, char separator);

// Code points of s (an invalid byte counts as one).
std::size_t length(std::string_view s);
// The first n code points of s; never splits a UTF-8 sequence.
std::string cut(std::string_view s, std::size_t n);
// The last n code points of s.
std::string cut_tail(std::string_view s, std::size_t n);

// Arabic-Indic (U+0660..U+0669) and Extended Arabic-Indic (U+06F0..U+06F9) digits to ASCII.
std::string fold_digits(std::string_view s);

std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Full Unicode case mapping (ICU, root locale): "ẞ" lowers to "ß", "ß" uppers to "SS", "İ" lowers to
// "i̇". Invalid UTF-8 is mapped after replacement (U+FFFD).
std::string lower(std::string_view s);
std::string upper(std::string_view s);
// True for a code point whose Unicode Numeric_Type is Decimal or Digit (ASCII, Arabic-Indic and
// other script digits, superscripts, circled digits); false for fractions and Roman numerals.
bool is_unicode_digit(char32_t cp);
// The value 0..9 of a decimal digit of any script (Numeric_Type Decimal: ASCII, Arabic-Indic,
// fullwidth, Devanagari, ...); -1 for anything else, superscripts and circled digits included.
int decimal_digit_value(char32_t cp);
// A letter of any script (Unicode general category L): Latin and Arabic letters count; combining
// marks, digits, punctuation and symbols do not.
bool is_letter(char32_t cp);
// A decimal digit of any script (general category Nd): ASCII, Arabic-Indic and Extended
// Arabic-Indic digits count; superscripts, circled digits and fractions do not.
bool is_decimal_digit(char32_t cp);
bool starts_with(std::string_view s, std::string_view prefix);
bool ends_with(std::string_view s, std::string_view suffix);

// Whole number: optional surrounding white space (the trim set), optional sign, ASCII digits,
// nothing else. No value for "", "abc", "1.5", "1_000" or an out-of-range number.
std::optional<std::int64_t> parse_int(std::string_view s);
// Decimal number: like parse_int, with an optional fraction and exponent ("1.5", "-2e3", ".5", "5.").
// No value for nan, inf or anything else.
std::optional<double> parse_decimal(std::string_view s);
// x rounded to the given number of decimal digits (negative: tens, hundreds, ...) from its exact
// binary value, ties to even, then read back as the nearest double: 2.675 (stored just below)
// gives 2.67 and 0.125 (exact) gives 0.12. NaN, infinities and zero come back unchanged, and so
// does x when digits is beyond what a double can hold; the sign of a result that rounds to zero is
// kept (-0.001 gives -0.0). A result beyond the double range is infinity.
double round_half_even(double x, int digits);

// UTF-8.
bool is_valid_utf8(std::string_view s);
// Replaces each maximal invalid subsequence with one U+FFFD.
std::string decode_replacing(std::string_view s);
// Code points of valid UTF-8; no value when s is not valid UTF-8.
std::optional<std::u32string> decode_strict(std::string_view s);
// One step of decoding at s[i] (i < s.size()). A well-formed sequence gives its code point and
// length; anything else is not valid and takes its maximal invalid subpart (the longest prefix that
// could still begin a well-formed sequence, or one byte), with U+FFFD as its code point. Overlong
// forms, encoded surrogates, code points above U+10FFFF and cut sequences are not well-formed.
struct Utf8Step {
  char32_t cp;
  std::size_t size;
  bool valid;
};
Utf8Step decode_step(std::string_view s, std::size_t i);
std::string encode_utf8(char32_t cp);
std::string encode_utf8(std::u32string_view s);

// Constant-time comparison of two byte strings (the length is compared first, in the open).
bool constant_time_equal(std::string_view a, std::string_view b);

// The quoted form used in console and log lines: the text between single quotes, or double quotes
// when it holds a single quote and no double quote. A backslash is doubled and the enclosing quote
// escaped; tab, LF and CR are \t \n \r; every other character that is not printable (Unicode
// categories Cc, Cf, Cn, Co, Cs, Zl, Zp, and Zs but the blank) is \xhh, \uhhhh or \Uhhhhhhhh.
// Arabic letters and U+FFFD stand as they are. Invalid UTF-8 is read with replacement first.
std::string quoted(std::string_view s);

// A failure as log lines show it: the type's name, then in parentheses a std::system_error's number
// and message, or else the quoted message: std::runtime_error('disk full'),
// std::system_error(13, 'open: Permission denied').
std::string failure_repr(const std::exception& e);
// The same for whatever is in flight; "unknown()" for a failure that is no std::exception.
std::string failure_repr(std::exception_ptr error);

}  // namespace tavek::text
