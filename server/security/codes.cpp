/*
 * Writes numbers as fixed-width public codes and reads typed ones back to the same canonical text.
 * Typed input that does not fit yields an empty string, while make_code throws. Technician
 * numbering builds on the normalizer in two passes: the first settles which numbers are held, the
 * second gives free ones to the rest, so a new number cannot collide with one held further down
 * the list.
 */
#include "server/security/codes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"

namespace tavek::security {

namespace {

constexpr int kMaxTechnicians = 10000;

// The width is a minimum: at width 6, 42 becomes "000042" and 1234567 stays whole.
std::string zero_padded(std::int64_t n, int width) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*lld", width, static_cast<long long>(n));
  return buf;
}

// ASCII digits only, at most max_digits of them; no sign, no spaces.
std::optional<int> read_digits(std::string_view digits, std::size_t max_digits) {
  // The length cap also keeps the sum below within int: callers pass 5 or 6, so the largest result
  // is 999999.
  if (digits.empty() || digits.size() > max_digits) return std::nullopt;
  int n = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + (ch - '0');
  }
  return n;
}

std::string typed_text(const Json& value) {
  return text::trim(text::fold_digits(value::text_or_empty(value)));
}

// Waiting technicians are numbered in this order: ids that read as whole numbers first, by value,
// then the others by their text.
struct WaitKey {
  bool textual;
  std::int64_t number;
  std::string text;
  bool operator<(const WaitKey& o) const {
    if (textual != o.textual) return !textual;
    return textual ? text < o.text : number < o.number;
  }
};

WaitKey wait_key(const Json& tech) {
  std::string id = value::text_form(value::member(tech, "id"));
  // Compared by value, id "9" comes before "10"; as text it would come after.
  if (std::optional<std::int64_t> n = text::parse_int(id)) return {false, *n, {}};
  return {true, 0, std::move(id)};
}

}  // namespace

std::string make_code(std::int64_t number) { return "TV-" + zero_padded(number, 6); }

std::string make_code(const Json& number) {
  if (number.is_number_integer()) {
    if (number.is_number_unsigned() && number.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
      throw ValueError("invalid tenant number");
    }
    return make_code(number.get<std::int64_t>());
  }
  if (number.is_boolean()) return make_code(std::int64_t{number.get<bool>() ? 1 : 0});
  if (number.is_number_float()) {
    double d = std::trunc(number.get<double>());
    // The bound lies below 2^63 (about 9.22e18), because casting a double outside the 64-bit range
    // is undefined. 42.9 gives 42.
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return make_code(static_cast<std::int64_t>(d));
  } else if (number.is_string()) {
    if (std::optional<std::int64_t> n = text::parse_int(number.get<std::string>())) return make_code(*n);
  }
  throw ValueError("invalid tenant number");
}

std::string normalize_tenant_login_code(const Json& value) {
  const std::string text = text::ascii_upper(typed_text(value));
  std::string_view digits = text;
  if (text::starts_with(digits, "TV-")) digits.remove_prefix(3);
  // The cap counts leading zeros: "tv-42" gives "TV-000042", but "0000042" is refused for its
  // seven digits.
  std::optional<int> n = read_digits(digits, 6);
  if (!n || *n < 1 || *n > 999999) return {};
  return "TV-" + zero_padded(*n, 6);
}

std::string normalize_technician_number(const Json& value) {
  std::optional<int> n = read_digits(typed_text(value), 5);
  if (!n || *n < 1 || *n > kMaxTechnicians) return {};
  return zero_padded(*n, 5);
}

bool ensure_technician_numbers(Json& data) {
  if (!data.is_object()) return false;
  auto techs_it = data.find("techs");
  if (techs_it == data.end() || !techs_it->is_array()) return false;
  Json& techs = *techs_it;
  if (techs.size() > static_cast<std::size_t>(kMaxTechnicians)) {
    throw ValueError("عدد الفنيين يتجاوز نطاق أرقام الفنيين 00001 إلى 10000");
  }

  bool changed = false;
  std::vector<bool> used(kMaxTechnicians + 1, false);
  // The pointers stay valid because the array is not resized during the run; only members inside
  // its elements are written.
  std::vector<std::pair<WaitKey, Json*>> waiting;

  // The first valid holder of a number in list order keeps it, so numbers stay stable across saves.
  for (Json& tech : techs) {
    if (!tech.is_object()) continue;
    const Json* stored = value::member(tech, "techNumber");
    const std::string number = normalize_technician_number(stored ? *stored : Json());
    // An empty normalized number becomes 0, which sends the technician to the waiting list.
    const int n = read_digits(number, 5).value_or(0);
    if (n > 0 && !used[n]) {
      // A stored number 42 or text "42" is rewritten as "00042" and counts as a change.
      if (!stored || !stored->is_string() || stored->get<std::string>() != number) {
        tech["techNumber"] = number;
        changed = true;
      }
      used[n] = true;
    } else {
      waiting.emplace_back(wait_key(tech), &tech);
    }
  }

  // Stable, so technicians with equal ids keep their list order and the result is repeatable.
  std::stable_sort(waiting.begin(), waiting.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Moves only forward, as no number is released: with 1 and 3 held, two waiting technicians get
  // 00002 and 00004.
  int next = 1;
  for (auto& [key, tech] : waiting) {
    while (next <= kMaxTechnicians && used[next]) ++next;
    if (next > kMaxTechnicians) throw ValueError("لا توجد أرقام فنيين متاحة ضمن النطاق 00001 إلى 10000");
    const std::string number = zero_padded(next, 5);
    const Json* stored = value::member(*tech, "techNumber");
    if (!stored || !stored->is_string() || stored->get<std::string>() != number) {
      (*tech)["techNumber"] = number;
      changed = true;
    }
    used[next] = true;
  }
  return changed;
}

}  // namespace tavek::security
