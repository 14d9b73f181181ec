/*
 * Reduces JSON values to digit strings, amounts and version triples, and pads counter values for
 * document numbers. The VAT checks run on the output of zatca_digits, so separators and letters
 * around the digits don't affect them. The version scan works on code points and shares one index
 * with digit_run, which leaves it just past the digits it read. Input that doesn't fit yields an
 * empty, zero or false result.
 */
#include "server/einvoice/number_rules.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "base/text.h"
#include "base/value.h"

namespace tavek::einvoice {

namespace {

// A run of decimal digits starting at i; no value when it overflows 64 bits. i moves past it.
std::optional<std::uint64_t> digit_run(std::u32string_view s, std::size_t& i, bool& any) {
  std::uint64_t v = 0;
  bool overflow = false;
  any = false;
  for (; i < s.size(); ++i) {
    const int d = text::decimal_digit_value(s[i]);
    if (d < 0) break;
    any = true;
    // Tests before multiplying, since v * 10 + d fits exactly when v <= (UINT64_MAX - d) / 10. The
    // loop still runs on after an overflow, so that i ends past the whole run.
    if (v > (UINT64_MAX - static_cast<std::uint64_t>(d)) / 10) overflow = true;
    if (!overflow) v = v * 10 + static_cast<std::uint64_t>(d);
  }
  if (overflow) return std::nullopt;
  return v;
}

}  // namespace

std::string zatca_digits(const Json& value) {
  const std::string text = value::text_or_empty(value);
  // Identifiers are nearly always typed in ASCII, whose only digits are 0-9: nothing to fold,
  // decode or look up.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out;
    for (const char c : text)
      if (c >= '0' && c <= '9') out += c;
    return out;
  }
  const std::string folded = text::fold_digits(text);
  std::string out;
  // Replacing malformed bytes first gives the strict decoder valid UTF-8, so its result can be
  // dereferenced unchecked.
  const std::u32string code_points = *text::decode_strict(text::decode_replacing(folded));
  for (char32_t cp : code_points) {
    if (text::is_unicode_digit(cp)) out += text::encode_utf8(cp);
  }
  return out;
}

Money zatca_money(const Json& value) {
  const std::string t = value::text_or_empty(value);
  return t.empty() ? Money() : Money::parse(t).value_or(Money());
}

std::string zatca_money_text(const Json& value) { return zatca_money(value).text(); }

bool zatca_vat_valid(const Json& value) {
  const std::string v = zatca_digits(value);
  return v.size() == 15 && v.front() == '3' && v.back() == '3';
}

bool zatca_is_vat_group(const Json& value) {
  const std::string v = zatca_digits(value);
  // Validity is tested first because it guarantees 15 bytes, which makes index 10 readable.
  return zatca_vat_valid(Json(v)) && v[10] == '1';
}

std::string VersionTriple::text() const {
  if (!known) return {};
  // Three 20-digit parts, two dots and the terminator need 63 bytes.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%llu.%llu.%llu", static_cast<unsigned long long>(major),
                static_cast<unsigned long long>(minor), static_cast<unsigned long long>(patch));
  return buf;
}

VersionTriple zatca_version_tuple(const Json& value) {
  const std::u32string s = *text::decode_strict(text::decode_replacing(value::text_or_empty(value)));
  std::size_t i = 0;
  while (i < s.size()) {
    if (text::decimal_digit_value(s[i]) < 0 || (i > 0 && text::decimal_digit_value(s[i - 1]) >= 0)) {
      ++i;
      continue;
    }
    bool any = false;
    const std::optional<std::uint64_t> major = digit_run(s, i, any);
    // The index already stands past the run, so the scan resumes there: "build 12, 3.4" drops 12
    // and gives 3.4.0.
    if (i + 1 >= s.size() || s[i] != U'.' || text::decimal_digit_value(s[i + 1]) < 0) continue;
    ++i;
    const std::optional<std::uint64_t> minor = digit_run(s, i, any);
    std::optional<std::uint64_t> patch = 0;
    if (i + 1 < s.size() && s[i] == U'.' && text::decimal_digit_value(s[i + 1]) >= 0) {
      ++i;
      patch = digit_run(s, i, any);
    }
    // An oversized part ends the search; a later version in the text isn't tried.
    if (!major || !minor || !patch) return {};
    return {*major, *minor, *patch, true};
  }
  return {};
}

std::string padded_icv(std::int64_t icv) {
  char buf[32];
  // Six is a minimum width: 42 gives "000042", while 1234567 keeps its seven digits.
  std::snprintf(buf, sizeof buf, "%06lld", static_cast<long long>(icv));
  return buf;
}

}  // namespace tavek::einvoice
