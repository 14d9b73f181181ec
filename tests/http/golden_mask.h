#pragma once
// The values of a golden run that differ from one run to the next, replaced by stable placeholders
// so that everything else can be compared byte for byte. Each rule is narrow on purpose, and a value
// once learned is replaced wherever it appears later, so equal values stay equal:
//  - by member name, in any JSON text (a reply, a stored text): the string values of the members in
//    kVaryingMembers become `<member-N>`, N counting the distinct values of that member in the order
//    they were first seen; the stored SHA-256 of a token becomes `<token-N sha256>`;
//  - a phase-one QR (qrBase64) is written out field by field, as `<qr 1=... 2=... 3=<now ...>>`;
//  - the random last part of an EGS serial ("...|3-9D6B70B2E5") becomes `<egsSerialUid-N>`;
//  - in an object stamped with serverRecordedAt (a receipt, whose digest covers that stamp), the
//    members serverHash, serverSignature and serverVerificationRef;
//  - by value given by the test: the temporary root folder, the port, single columns it names;
//  - a hashed secret keeps its prefix and iteration count; its salt and digest become placeholders;
//  - a UUID becomes `<uuid-N>`;
//  - a time stamp, time of day or epoch seconds within this run (give or take two minutes) becomes
//    `<now ####-##-##T##:##:##>` (the shape, with # for each digit, so that a change of form still
//    shows), `<stamp ########_######>`, `<clock>` or `<epoch>`; one up to a year from the run (an
//    expiry) the same with its distance from the run's start in whole hours (`<epoch+720h>`); a
//    date of the run's first day `<today>`, and one up to a year from it `<today+30d>`.
// Every date the scenario writes itself lies years away from any run and is left alone, as is
// everything not named here.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_text.h"

namespace tavek::testing {

// Members whose values are random, or digests of content stamped by the run.
inline const std::vector<std::string> kVaryingMembers = {
    "token",        "alertChannel", "channel", "instanceId", "offlineCredentialFingerprint",
    "egsSerialUid", "draftSha256"};

class GoldenMask {
 public:
  explicit GoldenMask(double run_start) : start_(run_start) {}

  // The placeholder of value, learned under kind when it is new.
  std::string learn(const std::string& kind, const std::string& value) {
    if (value.empty()) return value;
    for (const auto& [v, placeholder] : learned_)
      if (v == value) return placeholder;
    const std::string placeholder = "<" + kind + "-" + std::to_string(++counts_[kind]) + ">";
    learned_.emplace_back(value, placeholder);
    return placeholder;
  }
  // A value written as a placeholder of the test's choosing (the root folder, the port).
  void name(const std::string& value, const std::string& placeholder) {
    learned_.emplace_back(value, placeholder);
  }

  // Learns what the member rules above find in a JSON text; a text that is not JSON teaches nothing.
  void learn_members(std::string_view text) {
    if (text.empty() || (text.front() != '{' && text.front() != '[')) return;
    if (const std::optional<Json> parsed = json::try_parse(text)) walk(*parsed);
  }

  std::string mask(std::string text) {
    text = replace_learned(std::move(text));
    text = mask_hashed_secrets(std::move(text));
    text = mask_uuids(std::move(text));
    text = replace_learned(std::move(text));
    text = mask_times(std::move(text));
    text = mask_clock(std::move(text));
    return mask_epochs(std::move(text));
  }

 private:
  void walk(const Json& v) {
    if (v.is_array()) {
      for (const Json& item : v) walk(item);
      return;
    }
    if (!v.is_object()) return;
    const bool stamped = v.contains("serverRecordedAt");
    for (const auto& [k, item] : v.items()) {
      walk(item);
      if (!item.is_string()) continue;
      const std::string& s = item.get_ref<const std::string&>();
      const bool varying =
          std::find(kVaryingMembers.begin(), kVaryingMembers.end(), k) != kVaryingMembers.end();
      if (varying ||
          (stamped && (k == "serverHash" || k == "serverSignature" || k == "serverVerificationRef"))) {
        const std::string placeholder = learn(k, s);
        if (k == "token")
          name(crypto::sha256_hex(s), placeholder.substr(0, placeholder.size() - 1) + " sha256>");
      }
      if (k == "qrBase64") name(s, qr_placeholder(s));
      if (k == "egsSerial") {
        const std::size_t at = s.rfind("|3-");
        if (at != std::string::npos && s.size() - at > 8) learn("egsSerialUid", s.substr(at + 3));
      }
    }
  }

  // A phase-one QR is the Base64 of tag-length-value fields, one of which is the issue time: it is
  // shown field by field, each masked, so that everything but the time is still compared.
  std::string qr_placeholder(const std::string& base64) {
    const std::optional<std::string> bytes = encoding::base64_decode(base64);
    if (!bytes) return learn("qrBase64", base64);
    std::string out = "<qr";
    for (std::size_t p = 0; p < bytes->size();) {
      if (p + 2 > bytes->size()) return learn("qrBase64", base64);
      const auto tag = static_cast<unsigned char>((*bytes)[p]);
      const auto length = static_cast<unsigned char>((*bytes)[p + 1]);
      if (p + 2 + length > bytes->size()) return learn("qrBase64", base64);
      out += " " + std::to_string(tag) + "=" + mask(bytes->substr(p + 2, length));
      p += 2 + length;
    }
    return out + ">";
  }

  std::string replace_learned(std::string text) const {
    for (const auto& [value, placeholder] : learned_) {
      for (std::size_t at = text.find(value); at != std::string::npos;
           at = text.find(value, at + placeholder.size()))
        text.replace(at, value.size(), placeholder);
    }
    return text;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }
  static bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  static bool is_word(char c) {
    return is_hex(c) || (c >= 'g' && c <= 'z') || (c >= 'G' && c <= 'Z') || c == '_';
  }
  bool digits(const std::string& text, std::size_t p, std::size_t n) const {
    if (p + n > text.size()) return false;
    for (std::size_t k = 0; k < n; ++k)
      if (!is_digit(text[p + k])) return false;
    return true;
  }
  static std::int64_t number(std::string_view s) {
    std::int64_t n = 0;
    for (char c : s) n = n * 10 + (c - '0');
    return n;
  }

  // pbkdf2_sha256$<iterations>$<salt hex>$<digest hex>
  std::string mask_hashed_secrets(std::string text) {
    static const std::string kPrefix = "pbkdf2_sha256$";
    for (std::size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1)) {
      std::size_t p = at + kPrefix.size();
      while (p < text.size() && is_digit(text[p])) ++p;
      if (p >= text.size() || text[p] != '$') continue;
      const std::size_t salt = ++p;
      while (p < text.size() && is_hex(text[p])) ++p;
      if (p == salt || p >= text.size() || text[p] != '$') continue;
      const std::size_t digest = ++p;
      while (p < text.size() && is_hex(text[p])) ++p;
      if (p == digest) continue;
      const std::string s = learn("salt", text.substr(salt, digest - 1 - salt));
      const std::string d = learn("digest", text.substr(digest, p - digest));
      text.replace(salt, p - salt, s + "$" + d);
    }
    return text;
  }

  // 8-4-4-4-12 hexadecimal digits, not inside a longer word.
  std::string mask_uuids(std::string text) {
    static const int kGroups[] = {8, 4, 4, 4, 12};
    for (std::size_t i = 0; i + 36 <= text.size(); ++i) {
      if (i > 0 && is_word(text[i - 1])) continue;
      std::size_t p = i;
      bool ok = true;
      for (int g = 0; g < 5 && ok; ++g) {
        for (int k = 0; k < kGroups[g] && ok; ++k, ++p) ok = is_hex(text[p]);
        if (ok && g < 4) ok = text[p++] == '-';
      }
      if (!ok || (p < text.size() && is_word(text[p]))) continue;
      const std::string placeholder = learn("uuid", text.substr(i, 36));
      text.replace(i, 36, placeholder);
      i += placeholder.size() - 1;
    }
    return text;
  }

  // Epoch seconds of a local date and time.
  static double local_epoch(std::string_view date, std::int64_t h, std::int64_t mi, std::int64_t s) {
    std::tm tm{};
    tm.tm_year = static_cast<int>(number(date.substr(0, 4)) - 1900);
    tm.tm_mon = static_cast<int>(number(date.substr(date[4] == '-' ? 5 : 4, 2)) - 1);
    tm.tm_mday = static_cast<int>(number(date.substr(date[4] == '-' ? 8 : 6, 2)));
    tm.tm_hour = static_cast<int>(h);
    tm.tm_min = static_cast<int>(mi);
    tm.tm_sec = static_cast<int>(s);
    tm.tm_isdst = -1;
    return static_cast<double>(std::mktime(&tm));
  }
  static double now() { return static_cast<double>(std::time(nullptr)); }

  // For a moment of the run, ""; for one up to a year away, the distance from the run's start in
  // whole hours ("+720h"); else none.
  std::optional<std::string> distance(double t) const {
    if (t >= start_ - kSlack && t <= now() + kSlack) return std::string();
    if (std::fabs(t - start_) > kYear) return std::nullopt;
    const long long hours = std::llround((t - start_) / 3600);
    return (hours >= 0 ? "+" : "") + std::to_string(hours) + "h";
  }
  // For a date, the same in whole days from the run's first day ("" for that day).
  std::optional<std::string> day_distance(std::string_view date) const {
    const std::tm first = local(start_);
    char today[32];
    std::snprintf(today, sizeof today, "%04d-%02d-%02d", first.tm_year + 1900, first.tm_mon + 1,
                  first.tm_mday);
    const long long days = std::llround((local_epoch(date, 12, 0, 0) - local_epoch(today, 12, 0, 0)) / 86400);
    if (days == 0) return std::string();
    if (std::llabs(days) > 366) return std::nullopt;
    return (days > 0 ? "+" : "") + std::to_string(days) + "d";
  }
  static std::string shape(std::string_view v) {
    std::string out(v);
    for (char& c : out)
      if (is_digit(c)) c = '#';
    return out;
  }

  // YYYY-MM-DD, then optionally THH:MM, :SS, a fraction and an offset (+HH:MM or Z); and the compact
  // YYYYMMDD_HHMMSS (then optionally _ffffff) of file names.
  std::string mask_times(std::string text) {
    for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
      if (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '-')) continue;
      std::string placeholder;
      std::size_t p = i;
      if (digits(text, i, 8) && i + 15 <= text.size() && text[i + 8] == '_' && digits(text, i + 9, 6)) {
        p = i + 15;
        if (p + 7 <= text.size() && text[p] == '_' && digits(text, p + 1, 6)) p += 7;
        if (p < text.size() && is_digit(text[p])) continue;
        const std::string_view v = std::string_view(text).substr(i, p - i);
        const auto d = distance(
            local_epoch(v, number(v.substr(9, 2)), number(v.substr(11, 2)), number(v.substr(13, 2))));
        if (!d) continue;
        placeholder = "<stamp " + shape(v) + *d + ">";
      } else if (digits(text, i, 4) && text[i + 4] == '-' && digits(text, i + 5, 2) && text[i + 7] == '-' &&
                 digits(text, i + 8, 2)) {
        p = i + 10;
        std::int64_t h = 12, mi = 0, s = 0;
        bool has_time = false;
        if (p + 6 <= text.size() && text[p] == 'T' && digits(text, p + 1, 2) && text[p + 3] == ':' &&
            digits(text, p + 4, 2)) {
          has_time = true;
          h = number(std::string_view(text).substr(p + 1, 2));
          mi = number(std::string_view(text).substr(p + 4, 2));
          p += 6;
          if (p + 3 <= text.size() && text[p] == ':' && digits(text, p + 1, 2)) {
            s = number(std::string_view(text).substr(p + 1, 2));
            p += 3;
            if (p + 1 < text.size() && text[p] == '.' && is_digit(text[p + 1])) {
              ++p;
              while (p < text.size() && is_digit(text[p])) ++p;
            }
          }
          if (p < text.size() && text[p] == 'Z') {
            ++p;
          } else if (p + 6 <= text.size() && (text[p] == '+' || text[p] == '-') && digits(text, p + 1, 2) &&
                     text[p + 3] == ':' && digits(text, p + 4, 2)) {
            p += 6;
          }
        }
        if (p < text.size() && is_digit(text[p])) continue;
        const std::string_view v = std::string_view(text).substr(i, p - i);
        const auto d = has_time ? distance(local_epoch(v, h, mi, s)) : day_distance(v);
        if (!d) continue;
        placeholder = has_time ? "<now " + shape(v) + *d + ">" : "<today" + *d + ">";
      } else {
        continue;
      }
      text.replace(i, p - i, placeholder);
      i += placeholder.size() - 1;
    }
    return text;
  }

  // HH:MM:SS standing alone (a log line's time, an invoice's issue time) at a moment of the run.
  std::string mask_clock(std::string text) {
    const std::tm first = local(start_);
    const std::tm last = local(now());
    const std::int64_t from = first.tm_hour * 3600 + first.tm_min * 60 + first.tm_sec - 60;
    const std::int64_t to = last.tm_hour * 3600 + last.tm_min * 60 + last.tm_sec + 60;
    for (std::size_t i = 0; i + 8 <= text.size(); ++i) {
      if (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == ':' || text[i - 1] == 'T')) continue;
      if (!(digits(text, i, 2) && text[i + 2] == ':' && digits(text, i + 3, 2) && text[i + 5] == ':' &&
            digits(text, i + 6, 2)))
        continue;
      if (i + 8 < text.size() && (is_digit(text[i + 8]) || text[i + 8] == ':' || text[i + 8] == '.'))
        continue;
      const std::int64_t t = number(std::string_view(text).substr(i, 2)) * 3600 +
                             number(std::string_view(text).substr(i + 3, 2)) * 60 +
                             number(std::string_view(text).substr(i + 6, 2));
      // A run that passes midnight wraps.
      const bool in = from <= to ? (t >= from && t <= to) : (t >= from || t <= to);
      if (!in) continue;
      text.replace(i, 8, "<clock>");
      i += 6;
    }
    return text;
  }
  static std::tm local(double t) {
    const std::time_t s = static_cast<std::time_t>(t);
    std::tm out{};
    localtime_r(&s, &out);
    return out;
  }

  // Ten digits of epoch seconds, with or without a fraction.
  std::string mask_epochs(std::string text) {
    for (std::size_t i = 0; i + 10 <= text.size(); ++i) {
      if (!is_digit(text[i]) || (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '.'))) continue;
      std::size_t p = i;
      while (p < text.size() && is_digit(text[p])) ++p;
      const std::size_t whole = p - i;
      if (whole == 10 && p + 1 < text.size() && text[p] == '.' && is_digit(text[p + 1])) {
        ++p;
        while (p < text.size() && is_digit(text[p])) ++p;
      }
      const auto d = whole == 10 ? distance(static_cast<double>(number(std::string_view(text).substr(i, 10))))
                                 : std::nullopt;
      if (!d) {
        i = p;
        continue;
      }
      const std::string placeholder = "<epoch" + *d + ">";
      text.replace(i, p - i, placeholder);
      i += placeholder.size() - 1;
    }
    return text;
  }

  static constexpr double kSlack = 120;
  static constexpr double kYear = 366 * 86400.0;
  double start_;
  std::vector<std::pair<std::string, std::string>> learned_;
  std::map<std::string, int> counts_;
};

}  // namespace tavek::testing
