#include "server/dates.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "base/clock.h"
#include "base/errors.h"

namespace tavek::server {
namespace {

// All date tests run in UTC with the clock fixed at 2025-06-10T14:05:09.999.
class Dates : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  clock::FixedClock clock_{1749564309.999};
};

TEST_F(Dates, NowAndTodayDropTheFraction) {
  EXPECT_EQ(now_iso(), "2025-06-10T14:05:09");
  EXPECT_EQ(today_iso(), "2025-06-10");
}

TEST_F(Dates, NowWithOffsetNamesTheZone) {
  struct {
    const char* tz;
    const char* expected;
  } cases[] = {
      {"UTC", "2025-06-10T14:05:09+00:00"},
      {"AST-3", "2025-06-10T17:05:09+03:00"},
      {"XYZ+5:30", "2025-06-10T08:35:09-05:30"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(now_iso_offset(), c.expected) << c.tz;
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(Dates, AddMonthsTable) {
  struct Case {
    Json start;
    Json months;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"2024-01-31", 1, "2024-02-29"},
      {"2023-01-31", 1, "2023-02-28"},
      {"2024-03-31", -1, "2024-02-29"},
      {"2024-01-15", -1, "2023-12-15"},
      {"2024-01-15", -13, "2022-12-15"},
      {"2024-01-15", 12, "2025-01-15"},
      {"2024-05-31T08:00:00", 1, "2024-06-30"},
      {"20240131", "1", "2024-02-29"},
      {"2024-W01-1", 0, "2024-01-01"},
      {"2020W537", 0, "2021-01-03"},
      {"", 0, "2025-06-10"},
      {nullptr, 0, "2025-06-10"},
      {"2024-13-01", 1, "2025-07-10"},
      {"2024-01-31", 1.9, "2024-02-29"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump() + " + " + c.months.dump());
    EXPECT_EQ(add_months_iso(c.start, c.months), c.expected);
  }
}

TEST_F(Dates, AddDaysTable) {
  struct Case {
    Json start;
    Json days;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"2024-02-28", 1, "2024-02-29"},
      {"2024-03-01", -1, "2024-02-29"},
      {"20240228", 2, "2024-03-01"},
      {"2024-05-31T08:00:00", 1, "2025-06-11"},  // a time stamp is no date for add_days
      {"2024-02-30", 1, "2025-06-11"},
      {"", 0, "2025-06-10"},
      {nullptr, 0, "2025-06-10"},
      {"2024-01-01", 2.9, "2024-01-03"},
      {"2024-01-03", -2.9, "2024-01-01"},
      {"2024-01-01", " 10 ", "2024-01-11"},
      {" 2024-01-01", 0, "2025-06-10"},
      {"2024-1-01", 0, "2025-06-10"},
      {"٢٠٢٤-٠١-٠١", 0, "2025-06-10"},
      {"2024-W53-1", 0, "2025-06-10"},  // 2024 has 52 ISO weeks
      {"2020-W53-7", 0, "2021-01-03"},
      {"2024W011", 6, "2024-01-07"},
      {"2024-W011", 0, "2025-06-10"},
      {"0001-01-01", 0, "0001-01-01"},
      {"0000-01-01", 0, "2025-06-10"},
      {12345, 0, "2025-06-10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start.dump() + " + " + c.days.dump());
    EXPECT_EQ(add_days(c.start, c.days), c.expected);
  }
}

TEST_F(Dates, ErrorsReachTheCaller) {
  EXPECT_THROW(add_days("9999-12-31", 1), std::out_of_range);
  EXPECT_THROW(add_days("0001-01-01", -1), std::out_of_range);
  EXPECT_THROW(add_months_iso("9999-12-15", 1), std::out_of_range);
  EXPECT_THROW(add_days("2024-01-01", "abc"), ValueError);
  EXPECT_THROW(add_days("2024-01-01", "1.5"), ValueError);
  EXPECT_THROW(add_months_iso("2024-01-01", nullptr), ValueError);
}

}  // namespace
}  // namespace tavek::server
