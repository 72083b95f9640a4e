#include "dbconn/convert.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quillo::dbconn {
namespace {

using base::Json;

std::string Show(const base::Result<Value>& r) {
  if (!r) return "error: " + r.error().message();
  const Value& v = *r;
  if (v.IsNull()) return "null";
  if (v.Get<std::int64_t>()) return "int " + ValueText(v);
  if (v.Get<double>()) return "float " + ValueText(v);
  if (v.Get<bool>()) return "bool " + ValueText(v);
  if (v.Get<Formatted>()) return "exact " + ValueText(v);
  if (v.Get<Timestamp>()) return "time " + FormatRfc3339Nano(*v.Get<Timestamp>());
  if (v.Get<std::string>()) return "text " + ValueText(v);
  return "other";
}

TEST(CastValue, ByColumnType) {
  setenv("TZ", "UTC", 1);
  struct Case {
    const char* type;
    Json value;
    const char* want;
  };
  const Case cases[] = {
      {"integer", 12.9, "int 12"},
      {"BIGINT", -12.9, "int -12"},
      {"int", " 42 ", "int 42"},
      {"int", "abc", "error: cannot convert \"abc\" to an integer"},
      {"int", " 4 2", "error: cannot convert \" 4 2\" to an integer"},
      {"int", true, "int 1"},
      {"int", "9007199254740993", "int 9007199254740993"},  // beyond 2^53, exact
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
      {"datetime", "2024-03-01 10:20:30", "time 2024-03-01T10:20:30Z"},
      {"date", "2024-03-01", "time 2024-03-01T00:00:00Z"},
      {"time", "nope", "error: cannot convert \"nope\" to a date/time"},
      {"text", "anything", "text anything"},
      {"", 5, "int 5"},
      {"int", nullptr, "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Show(CastValue(c.type, c.value)), c.want) << c.type << " " << c.value;
}

TEST(ParseTimeString, Forms) {
  setenv("TZ", "UTC", 1);
  const std::pair<const char*, const char*> ok[] = {
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-01-02T03:04:05-07:00", "2024-01-02T03:04:05-07:00"},
      {"2024-01-02 03:04:05.25", "2024-01-02T03:04:05.25Z"},
      {" 2024-01-02 03:04:05 ", "2024-01-02T03:04:05Z"},
      {"2024-01-02", "2024-01-02T00:00:00Z"},
  };
  for (const auto& [in, want] : ok) {
    auto t = ParseTimeString(in);
    ASSERT_TRUE(t) << in;
    EXPECT_EQ(FormatRfc3339Nano(*t), want);
  }
  for (const char* bad : {"2024-01-02T03:04:05", "2024-01-02 03:04:05Z", "02/01/2024", "2024-13-01", ""}) {
    EXPECT_FALSE(ParseTimeString(bad)) << bad;
  }
}

TEST(MarshalValue, Kinds) {
  Timestamp zero;
  zero.zero = true;
  Timestamp t;
  t.seconds = 1700000000;
  t.nanos = 120000000;
  Timestamp off = t;
  off.offset_seconds = 3600;
  EXPECT_EQ(MarshalValue(Value()), Json(nullptr));
  EXPECT_EQ(MarshalValue(Value(std::int64_t{42})), Json(42));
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
  EXPECT_EQ(MarshalValue(Value(std::vector<Value>{Value(std::int64_t{1}), Value()})), Json::parse("[1,null]"));
}

}  // namespace
}  // namespace quillo::dbconn
