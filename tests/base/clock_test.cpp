/*
 * Pins down how a fixed time replaces the real clock and is released again, and how epoch seconds
 * turn into local fields and back. The conversion tests set a ScopedTz first, because their
 * results depend on the zone.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "tests/support/scoped_tz.h"

namespace {

using namespace tavek;

using tavek::testing::ScopedTz;

TEST(Clock, FixedClockMovesWallAndMonotonicTogether) {
  {
    // The inner scope matters: leaving it destroys the FixedClock, and the checks after it expect
    // the real clock back.
    clock::FixedClock fixed(1700000000.25);
    EXPECT_TRUE(clock::is_fixed());
    EXPECT_DOUBLE_EQ(clock::now(), 1700000000.25);
    const double m0 = clock::monotonic();
    EXPECT_DOUBLE_EQ(clock::monotonic(), m0);  // frozen, not running
    fixed.advance(90.5);
    EXPECT_DOUBLE_EQ(clock::now(), 1700000090.75);
    EXPECT_NEAR(clock::monotonic() - m0, 90.5, 1e-6);
    clock::set_fixed(100.0);
    EXPECT_DOUBLE_EQ(clock::now(), 100.0);
    // Re-fixing the wall clock never moves monotonic time backwards.
    EXPECT_NEAR(clock::monotonic() - m0, 90.5, 1e-6);
  }
  EXPECT_FALSE(clock::is_fixed());
  const double real = clock::now();
  EXPECT_GT(real, 1.6e9);
}

TEST(Clock, LocalTimeRoundTripsThroughTheZone) {
  ScopedTz tz("Asia/Riyadh");                  // UTC+3, no daylight saving
  std::tm tm = clock::local_tm(1700000000.9);  // 2023-11-14 22:13:20 UTC
  // Years count from 1900 and months from 0, so 123 and 10 mean November 2023; 22:13 UTC plus
  // three hours falls on the 15th.
  EXPECT_EQ(tm.tm_year, 123);
  EXPECT_EQ(tm.tm_mon, 10);
  EXPECT_EQ(tm.tm_mday, 15);
  EXPECT_EQ(tm.tm_hour, 1);
  EXPECT_EQ(tm.tm_min, 13);
  EXPECT_EQ(tm.tm_sec, 20);
  // The .9 is gone after the round trip, since std::tm holds whole seconds.
  EXPECT_EQ(clock::from_local(tm), 1700000000);
  EXPECT_EQ(clock::file_stamp(1700000000.9), "20231115_011320");

  // Out-of-range fields are normalised like mktime does (32 November is 2 December).
  std::tm odd{};
  odd.tm_year = 123;
  odd.tm_mon = 10;
  odd.tm_mday = 32;
  odd.tm_isdst = 1;                               // ignored: the zone decides
  EXPECT_EQ(clock::from_local(odd), 1701464400);  // 2023-12-02 00:00 at UTC+3
}

TEST(Clock, SecondBeforeTheEpochIsAValue) {
  ScopedTz tz("UTC");
  std::tm tm = clock::local_tm(-1.0);
  EXPECT_EQ(tm.tm_year, 69);
  EXPECT_EQ(tm.tm_sec, 59);
  // mktime also returns -1 for failure, so this time must not be mistaken for an error.
  EXPECT_EQ(clock::from_local(tm), -1);
  // Rounds down to -1, hence 59; cutting towards zero would give second 0.
  EXPECT_EQ(clock::local_tm(-0.5).tm_sec, 59);
}

}  // namespace
