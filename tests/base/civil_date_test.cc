/*
 * Checks the conversions between dates, day numbers and seconds counted from 1970-01-01 against
 * fixed values, including dates before that day.
 */
#include "base/civil_date.h"

#include <gtest/gtest.h>

namespace quillo::base {
namespace {

TEST(CivilDate, DaysAndDatesAgreeAcrossEraAndLeapBoundaries) {
  struct Case {
    std::int64_t year;
    unsigned month, day;
    std::int64_t days;
  };
  // Year numbering has a year 0, so the last day of year -1 is one day before 0000-01-01.
  const Case cases[] = {
      {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},   {1600, 1, 1, -135140},  {-1, 12, 31, -719529}, {9999, 12, 31, 2932896},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    const CivilTime t = CivilFromDays(c.days);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.month, c.month);
    EXPECT_EQ(t.day, c.day);
  }
}

// The division into days must round down: -1 second is day -1 with 86399 seconds left, not day 0.
TEST(CivilDate, SecondsBeforeTheEpochFallOnThePreviousDay) {
  const CivilTime t = CivilFromSeconds(-1);
  EXPECT_EQ(t.year, 1969);
  EXPECT_EQ(t.month, 12u);
  EXPECT_EQ(t.day, 31u);
  EXPECT_EQ(t.hour, 23u);
  EXPECT_EQ(t.minute, 59u);
  EXPECT_EQ(t.second, 59u);
}

TEST(CivilDate, FebruaryFollowsTheGregorianLeapRule) {
  EXPECT_EQ(DaysInMonth(2024, 2), 29u);
  EXPECT_EQ(DaysInMonth(1900, 2), 28u);
  EXPECT_EQ(DaysInMonth(2000, 2), 29u);
  EXPECT_EQ(DaysInMonth(2023, 4), 30u);
}

}  // namespace
}  // namespace quillo::base
