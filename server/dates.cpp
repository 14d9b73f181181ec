/*
 * Reads, formats and moves calendar dates, turning them into a count of days since 1970-01-01 and
 * back where arithmetic needs it. Parsing splits the text by length and layout, then checks digits
 * and ranges before a CivilDate comes out. add_days moves the day count, while add_months_iso
 * works on year and month and clamps the day; both start from today when the given date is not
 * accepted. The stamps and that fallback take their local time from the clock library.
 */
#include "server/dates.h"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/clock.h"
#include "base/errors.h"
#include "base/text.h"
#include "base/value.h"

namespace tavek::server {

namespace {

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
long long days_from_civil(int y, int m, int d) {
  // Years start in March here, which puts the leap day last, so January and February belong to the
  // year before. 1970-01-01 gives era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 -
  // 719468 is 0.
  y -= m <= 2;
  // Division cuts toward zero, so a negative year is shifted by 399 first to round down: -1 gives
  // era -1, not 0, and yoe stays within 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

CivilDate civil_from_days(long long z) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The divisions take out the leap days passed so far, so that 365 divides evenly into years. For
  // doe 135080 this is (135080 - 92 + 3 - 0) / 365 = 369.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long y = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// 0 = Monday ... 6 = Sunday.
int weekday(long long days_since_epoch) {
  long long w = (days_since_epoch + 3) % 7;  // 1970-01-01 was a Thursday
  // The remainder of a negative sum is negative too: day -4 gives -1, then 6, a Sunday.
  return static_cast<int>(w < 0 ? w + 7 : w);
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int to_int(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

const long long kMinDay = days_from_civil(1, 1, 1);
const long long kMaxDay = days_from_civil(9999, 12, 31);

std::optional<CivilDate> from_week(int year, int week, int dayno) {
  if (year < 1 || year > 9999 || dayno < 1 || dayno > 7 || week < 1) return std::nullopt;
  const long long jan1 = days_from_civil(year, 1, 1);
  const int jan1_wd = weekday(jan1);
  // A year has week 53 when 1 January is a Thursday, or a Wednesday in a leap year. 2020 began on
  // a Wednesday and has it; 2021 began on a Friday, so its week 53 is refused.
  const bool has_53 = jan1_wd == 3 || (jan1_wd == 2 && is_leap(year));
  if (week > (has_53 ? 53 : 52)) return std::nullopt;
  // Monday of week 1 is the Monday of the week that holds 4 January.
  const long long jan4 = jan1 + 3;
  const long long week1_monday = jan4 - weekday(jan4);
  const long long day = week1_monday + (week - 1) * 7LL + (dayno - 1);
  // A week may run past its own year: 9999-W52-7 would fall on 2 January 10000, which only this
  // test stops.
  if (day < kMinDay || day > kMaxDay) return std::nullopt;
  return civil_from_days(day);
}

std::optional<CivilDate> calendar(std::string_view y, std::string_view m, std::string_view d) {
  if (!all_digits(y) || !all_digits(m) || !all_digits(d)) return std::nullopt;
  CivilDate out{to_int(y), to_int(m), to_int(d)};
  // The month is tested before the day, since days_in_month uses it as a table index.
  if (out.year < 1 || out.month < 1 || out.month > 12 || out.day < 1 ||
      out.day > days_in_month(out.year, out.month))
    return std::nullopt;
  return out;
}

std::optional<CivilDate> week_date(std::string_view y, std::string_view w, std::string_view d) {
  if (!all_digits(y) || !all_digits(w) || !all_digits(d)) return std::nullopt;
  return from_week(to_int(y), to_int(w), to_int(d));
}

// Whole number of a days/months argument, as the arithmetic helpers take it.
long long whole_steps(const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (!std::isfinite(d)) throw ValueError("cannot convert a non-finite number to a whole number");
    double t = std::trunc(d);
    // Limits the value before the cast, which is undefined for a double that long long cannot
    // hold.
    if (std::fabs(t) > 1e15) throw std::out_of_range("date value out of range");
    return static_cast<long long>(t);
  }
  if (v.is_string()) {
    auto parsed = text::parse_int(v.get<std::string>());
    if (!parsed) throw ValueError("invalid whole number: '" + v.get<std::string>() + "'");
    return *parsed;
  }
  throw ValueError("a whole number is required");
}

CivilDate today() {
  std::tm tm = clock::local_tm(clock::now());
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

}  // namespace

int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

std::string format_date(const CivilDate& d) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", d.year, d.month, d.day);
  return buf;
}

std::string now_iso() {
  std::tm tm = clock::local_tm(std::floor(clock::now()));
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string now_iso_offset() {
  std::tm tm = clock::local_tm(std::floor(clock::now()));
  long offset = tm.tm_gmtoff;
  // The sign is taken first, so that the division and remainder below work on a positive offset:
  // -12600 seconds becomes 210 minutes and "-03:30".
  const char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  // An offset with seconds (some historical zones) is written to the minute, as ISO 8601 allows.
  const long minutes = offset / 60;
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, minutes / 60,
                minutes % 60);
  return buf;
}

std::string today_iso() { return format_date(today()); }

std::optional<CivilDate> parse_iso_date(std::string_view s) {
  // The length picks the layout before any character is indexed, so a full time stamp such as
  // "2024-03-04T10:00:00" is refused, not cut.
  switch (s.size()) {
    case 10:  // YYYY-MM-DD or YYYY-Www-D
      if (s[4] != '-') return std::nullopt;
      if (s[5] == 'W') {
        if (s[8] != '-') return std::nullopt;
        return week_date(s.substr(0, 4), s.substr(6, 2), s.substr(9, 1));
      }
      if (s[7] != '-') return std::nullopt;
      return calendar(s.substr(0, 4), s.substr(5, 2), s.substr(8, 2));
    case 8:  // YYYYMMDD or YYYYWwwD
      // "2024W101" splits into 2024, 10 and 1, which is Monday 4 March 2024.
      if (s[4] == 'W') return week_date(s.substr(0, 4), s.substr(5, 2), s.substr(7, 1));
      return calendar(s.substr(0, 4), s.substr(4, 2), s.substr(6, 2));
    default:
      return std::nullopt;
  }
}

std::string add_days(const Json& v, const Json& days) {
  std::optional<CivilDate> start;
  // The whole text must be a date; unlike in add_months_iso, no time part is cut off first.
  if (v.is_string()) start = parse_iso_date(v.get<std::string>());
  const CivilDate base = start ? *start : today();
  const long long steps = whole_steps(days);
  const long long target = days_from_civil(base.year, base.month, base.day) + steps;
  if (steps > kMaxDay - kMinDay || steps < kMinDay - kMaxDay || target < kMinDay || target > kMaxDay)
    throw std::out_of_range("date value out of range");
  return format_date(civil_from_days(target));
}

std::string add_months_iso(const Json& v, const Json& months) {
  const std::string head = text::cut(value::text_form(v, value::NullText::Empty), 10);
  const std::optional<CivilDate> start = parse_iso_date(head);
  const CivilDate base = start ? *start : today();
  const long long steps = whole_steps(months);
  // 120000 months are 10000 years, so a larger step could not land within 1..9999 from any start.
  if (steps > 120000 || steps < -120000) throw std::out_of_range("date value out of range");
  const long long m = (base.month - 1) + steps;
  // Rounds the year down for a negative m. One month back from January makes m -1: the year falls
  // by 1 and the month below comes out as 12. 2024-01-31 plus one month gives February, where the
  // day is cut to 29.
  const long long year = base.year + (m >= 0 ? m / 12 : -((-m + 11) / 12));
  const int month = static_cast<int>(((m % 12) + 12) % 12) + 1;
  if (year < 1 || year > 9999) throw std::out_of_range("year is out of range");
  const int y = static_cast<int>(year);
  return format_date({y, month, std::min(base.day, days_in_month(y, month))});
}

}  // namespace tavek::server
