#pragma once
// One form for time stamps and dates across the system, in the computer's local time and without
// an offset: "YYYY-MM-DDTHH:MM:SS" and "YYYY-MM-DD". Both read the injectable clock.
#include <optional>
#include <string>
#include <string_view>

#include "base/json_text.h"

namespace tavek::server {

struct CivilDate {
  int year = 1;
  int month = 1;
  int day = 1;
  bool operator==(const CivilDate&) const = default;
};

std::string now_iso();
std::string today_iso();
// The present local moment with its offset from UTC: "YYYY-MM-DDTHH:MM:SS+HH:MM" (or -HH:MM), for
// records that are read on other computers or after a change of time zone.
std::string now_iso_offset();

// An accepted input date: extended (YYYY-MM-DD) or basic (YYYYMMDD) calendar date, or a week date
// (YYYY-Www-D, YYYYWwwD), naming a real day of the years 1..9999. Nothing else.
std::optional<CivilDate> parse_iso_date(std::string_view text);
std::string format_date(const CivilDate& d);
// Days in the month (1..12) of the proleptic Gregorian year.
int days_in_month(int year, int month);

// The date in v moved by days; today when v is not an accepted date. days: an integer, a double
// (cut toward zero), a boolean or a text holding a whole number. Throws ValueError when days cannot
// be read as a whole number and std::out_of_range when the result leaves the years 1..9999.
std::string add_days(const Json& v, const Json& days);
// The date in the first 10 characters of v's text form moved by calendar months, the day clamped to
// the end of the target month; today when those characters are not an accepted date. Same errors.
std::string add_months_iso(const Json& v, const Json& months);

}  // namespace tavek::server
