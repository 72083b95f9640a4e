// Proleptic Gregorian dates and times of day counted from 1970-01-01 (UTC, no leap seconds),
// after Howard Hinnant's algorithms, for the parsers and formatters of times that cannot use
// the C library (years outside time_t's range, fixed offsets rather than the local zone).
//
// Thread safety: pure functions; any thread.
#pragma once

#include <cstdint>

namespace quillo::base {

struct CivilTime {
  std::int64_t year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of year/month/day (month 1..12, day 1..31; not range-checked).
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day);
// The date of a day counted from 1970-01-01, which may be negative.
CivilTime CivilFromDays(std::int64_t days);
// The date and time of day of seconds since 1970-01-01T00:00:00.
CivilTime CivilFromSeconds(std::int64_t seconds);

bool IsLeapYear(std::int64_t year);
unsigned DaysInMonth(std::int64_t year, unsigned month);  // month 1..12

}  // namespace quillo::base
