/*
 * Checks how JSON input is cast to a column's type, how date and time text is parsed, and how
 * values go out again, as JSON for the page and as text for a driver. The casts are repeated under
 * several machine time zones and must give the same result in each.
 */
#include "dbconn/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "testing/scoped_env.h"

namespace quillo::dbconn {
namespace {

using base::Json;

// Writes a result as its kind followed by its text, so that one string comparison checks both: a 7
// read as an integer gives "int 7", while one left as text would give "text 7". The error case
// comes first because there is a value to read only on success.
std::string Show(const base::Result<Value>& r) {
  if (!r) return "error: " + r.error().message();
  const Value& v = *r;
  if (v.IsNull()) return "null";
  if (v.Get<std::int64_t>()) return "int " + ValueText(v);
  if (v.Get<std::uint64_t>()) return "uint " + ValueText(v);
  if (v.Get<double>()) return "float " + ValueText(v);
  if (v.Get<bool>()) return "bool " + ValueText(v);
  if (v.Get<Formatted>()) return "exact " + ValueText(v);
  // A floating timestamp carries no zone and is shown as it was typed; the others are formatted
  // with their offset.
  if (auto t = v.Get<Timestamp>()) return (t->floating ? "as typed " + ValueText(v) : "time " + FormatRfc3339Nano(*t));
  if (v.Get<std::string>()) return "text " + ValueText(v);
  return "other";
}

// The machine's zone must never move a typed value.
constexpr const char* kZones[] = {"Asia/Shanghai", "America/Los_Angeles", "Europe/Berlin"};

TEST(CastValue, ByColumnType) {
  struct Case {
    const char* type;
    Json value;
    const char* want;
  };
  // The case of a type name does not matter. Fractions are cut toward zero, so -12.9 gives -12 and
  // not -13. Spaces around a number are dropped, but one inside it is an error. The largest
  // unsigned value, 18446744073709551615, is 2^64 - 1; one more is refused and does not wrap to 0,
  // and a minus sign is refused as well.
  const Case cases[] = {
      {"integer", 12.9, "int 12"},
      {"BIGINT", -12.9, "int -12"},
      {"int", " 42 ", "int 42"},
      {"int", "abc", "error: cannot convert \"abc\" to an integer"},
      {"int", " 4 2", "error: cannot convert \" 4 2\" to an integer"},
      {"int", true, "int 1"},
      {"int", "9007199254740993", "int 9007199254740993"},  // beyond 2^53, exact
      {"bigint unsigned", "18446744073709551615", "uint 18446744073709551615"},
      {"bigint unsigned", "18446744073709551616", "error: cannot convert \"18446744073709551616\" to an integer"},
      {"bigint unsigned", "-18446744073709551615", "error: cannot convert \"-18446744073709551615\" to an integer"},
      {"point", "7", "int 7"},                               // "point" contains "int"
      {"interval", "1 day", "text 1 day"},
      {"double precision", "2.5", "float 2.5"},
      {"real", 3, "float 3"},
      {"float", "x", "error: cannot convert \"x\" to a number"},
      // Exact types keep their digits as text.
      {"numeric(30,10)", "12345678901234567890.1234567891", "exact 12345678901234567890.1234567891"},
      {"decimal(10,2)", " 19.99 ", "exact 19.99"},
      {"DECIMAL", 0.1, "exact 0.1"},
      {"decimal", "1e3", "exact 1e3"},
      {"decimal", "12,5", "error: cannot convert \"12,5\" to a number"},
      {"boolean", "YES", "bool true"},
      {"bool", " f ", "bool false"},
      {"bool", 2.0, "bool true"},
      {"bool", "maybe", "error: cannot convert \"maybe\" to a boolean"},
      {"timestamp with time zone", "2024-03-01T10:20:30.5+02:00", "time 2024-03-01T10:20:30.5+02:00"},
      {"datetime", "2024-03-01 10:20:30", "as typed 2024-03-01 10:20:30"},
      {"timestamp", " 2024-03-31 02:30:00.25 ", "as typed 2024-03-31 02:30:00.25"},  // no such hour in Berlin
      {"date", "2024-03-01", "as typed 2024-03-01"},
      {"time", "10:20:30", "text 10:20:30"},
      {"time without time zone", " 23:59:59.123456 ", "text 23:59:59.123456"},
      {"time with time zone", "10:20:30+05:30", "text 10:20:30+05:30"},
      {"TIME", "-838:59:59", "text -838:59:59"},
      {"time", "nope", "error: cannot convert \"nope\" to a time"},
      {"time", "10:2", "error: cannot convert \"10:2\" to a time"},
      {"text", "anything", "text anything"},
      {"", 5, "int 5"},
      {"int", nullptr, "null"},
  };
  for (const char* zone : kZones) {
    testing::ScopedEnv tz("TZ", zone);
    // Changing TZ alone need not reach the C library's zone data; tzset makes it read the variable
    // again before the casts run.
    tzset();
    for (const auto& c : cases) {
      EXPECT_EQ(Show(CastValue(c.type, c.value)), c.want) << zone << ": " << c.type << " " << c.value;
    }
  }
  // The last ScopedEnv is gone by here, but the C library holds on to the final round's zone until
  // it reads TZ again.
  tzset();
}

// RFC 3339 and what the engines' clients print, so a value copied from one pastes back. Each
// value as the page shows it and as a driver sends it as text.
TEST(ParseTimeString, FormsShownAndSent) {
  struct Case {
    const char* in;
    const char* shown;
    const char* sent;
  };
  // The two forms differ only where an offset is known: the page gets a T and Z or the offset, the
  // driver a space and +00:00. Without a zone both are the same. An offset of hours alone is
  // filled up, -07 to -07:00, while the seconds in -07:52:58 are kept.
  const Case ok[] = {
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z", "2024-01-02 03:04:05.123456789+00:00"},
      {"2024-01-02T03:04:05-07:00", "2024-01-02T03:04:05-07:00", "2024-01-02 03:04:05-07:00"},
      {"2024-03-10 03:30:00-07", "2024-03-10T03:30:00-07:00", "2024-03-10 03:30:00-07:00"},  // psql's form
      {"0001-01-01 00:00:00-07:52:58", "0001-01-01T00:00:00-07:52:58", "0001-01-01 00:00:00-07:52:58"},
      {"2024-02-29T12:34:56", "2024-02-29 12:34:56", "2024-02-29 12:34:56"},  // no zone: as typed
      {"2024-01-02 03:04:05.25", "2024-01-02 03:04:05.25", "2024-01-02 03:04:05.25"},
      {" 2024-01-02 03:04:05Z ", "2024-01-02T03:04:05Z", "2024-01-02 03:04:05+00:00"},
      {"2024-01-02", "2024-01-02", "2024-01-02"},
  };
  for (const auto& c : ok) {
    auto t = ParseTimeString(c.in);
    ASSERT_TRUE(t) << c.in;
    EXPECT_EQ(MarshalValue(Value(*t)), Json(c.shown)) << c.in;
    EXPECT_EQ(ValueText(Value(*t)), c.sent) << c.in;
  }
  // Slashed dates are refused because day and month could be swapped. So are a thirteenth month, a
  // time without seconds and an offset with a single digit.
  for (const char* bad : {"02/01/2024", "2024-13-01", "2024-01-02 03:04", "2024-01-02T03:04:05+7", ""}) {
    EXPECT_FALSE(ParseTimeString(bad)) << bad;
  }
}

TEST(MarshalValue, Kinds) {
  Timestamp zero;
  // A timestamp flagged as zero is shown as null, not as a date.
  zero.zero = true;
  Timestamp t;
  // 1700000000 seconds after the start of 1970 is 2023-11-14 22:13:20 UTC, and 120000000
  // nanoseconds are written as .12, without the zeros at the end.
  t.seconds = 1700000000;
  t.nanos = 120000000;
  Timestamp off = t;
  // The offset changes how the moment is written, not the moment itself: 3600 seconds turn
  // 22:13:20Z into 23:13:20+01:00.
  off.offset_seconds = 3600;
  EXPECT_EQ(MarshalValue(Value()), Json(nullptr));
  EXPECT_EQ(MarshalValue(Value(std::int64_t{42})), Json(42));
  // 2^53, or 9007199254740992, still goes out as a number. One step further, in either direction,
  // it becomes a string, since a reader that uses doubles could not tell it from its neighbour.
  EXPECT_EQ(MarshalValue(Value(std::int64_t{9007199254740992})), Json(9007199254740992));
  EXPECT_EQ(MarshalValue(Value(std::int64_t{9007199254740993})), Json("9007199254740993"));
  EXPECT_EQ(MarshalValue(Value(std::int64_t{-9007199254740993})), Json("-9007199254740993"));
  EXPECT_EQ(MarshalValue(Value(std::uint64_t{18446744073709551615ULL})), Json("18446744073709551615"));
  EXPECT_EQ(MarshalValue(Value(1.5)), Json(1.5));
  EXPECT_EQ(MarshalValue(Value(true)), Json(true));
  EXPECT_EQ(MarshalValue(Value(Bytes{"ab"})), Json("ab"));
  EXPECT_EQ(MarshalValue(Value(Formatted{"12.30"})), Json("12.30"));
  EXPECT_EQ(MarshalValue(Value(zero)), Json(nullptr));
  EXPECT_EQ(MarshalValue(Value(t)), Json("2023-11-14T22:13:20.12Z"));
  EXPECT_EQ(MarshalValue(Value(off)), Json("2023-11-14T23:13:20.12+01:00"));
  Timestamp wall = t;  // no zone known: the wall clock, as the engines' clients print it
  wall.floating = true;
  EXPECT_EQ(MarshalValue(Value(wall)), Json("2023-11-14 22:13:20.12"));
  wall.nanos = 0;
  // date_only leaves out the clock, so the 22:13:20 still held in seconds is not shown.
  wall.date_only = true;
  EXPECT_EQ(MarshalValue(Value(wall)), Json("2023-11-14"));
  // A list is converted element by element, so a null inside it stays a JSON null.
  EXPECT_EQ(MarshalValue(Value(std::vector<Value>{Value(std::int64_t{1}), Value()})), Json::parse("[1,null]"));
}

}  // namespace
}  // namespace quillo::dbconn
