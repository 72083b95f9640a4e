/*
 * Checks the parts of the ClickHouse client that work without a server: column type names are
 * parsed or refused by name, scaled integers are written out as decimals, and values are put into
 * a statement as literals.
 */
#include "dbconn/clickhouse_types.h"

#include <gtest/gtest.h>

#include "dbconn/clickhouse.h"

namespace quillo::dbconn {
namespace {

TEST(ClickhouseTypes, ParsesSupportedAndNamesTheRest) {
  for (const char* ok : {"UInt8", "Int64", "Float32", "String", "FixedString(16)", "Date", "DateTime",
                         "DateTime('Europe/Berlin')", "Nullable(Nothing)", "Enum8('a' = 1, 'b\\'c' = -2)",
                         "Enum16('x' = 1000)", "UUID", "Decimal(9, 2)", "Decimal128(4)", "Array(Array(Nullable(Int32)))"}) {
    EXPECT_TRUE(ParseChType(ok)) << ok;
  }
  for (const char* bad : {"LowCardinality(String)", "Tuple(UInt8, String)", "Map(String, String)", "FixedString(x)",
                          "Decimal(40, 2)", "Nullable(IPv4)"}) {
    auto t = ParseChType(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_EQ(t.error().message(), std::string("clickhouse: unsupported column type ") + bad);
  }
  // The escaped quote must not end the name, so the second one reads b'c. Each pair holds the
  // number first, then the name.
  auto e = ParseChType("Enum8('a' = 1, 'b\\'c' = -2)");
  ASSERT_TRUE(e);
  ASSERT_EQ((*e)->enum_values.size(), 2u);
  EXPECT_EQ((*e)->enum_values[1].second, "b'c");
  EXPECT_EQ((*e)->enum_values[1].first, -2);
}

TEST(ClickhouseTypes, DecimalText) {
  EXPECT_EQ(DecimalText(-1230, 2), "-12.30");
  EXPECT_EQ(DecimalText(5, 3), "0.005");
  EXPECT_EQ(DecimalText(-5, 3), "-0.005");
  EXPECT_EQ(DecimalText(42, 0), "42");
  // 2^100 is far beyond 64 bits. It has 31 digits, and a scale of 10 puts the last ten behind the
  // point.
  __int128 big = static_cast<__int128>(1) << 100;
  EXPECT_EQ(DecimalText(big, 10), "126765060022822940149.6703205376");
}

TEST(ClickhouseBind, PlaceholdersOutsideQuotesOnly) {
  // Only the last two question marks take a value; those in quotes, backticks and comments stay as
  // written.
  auto r = BindClickhouse("SELECT '?', \"?\", `?` -- ?\n, /* ? */ ? , ?",
                          {Value("it's \\ here"), Value(std::int64_t{-3})});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "SELECT '?', \"?\", `?` -- ?\n, /* ? */ 'it\\'s \\\\ here' , -3");
  EXPECT_EQ(*BindClickhouse("a = ? AND b = ? AND c = ?", {Value(), Value(true), Value(Formatted{"1.50"})}),
            "a = NULL AND b = 1 AND c = 1.50");
  // A count that does not match is an error both ways: a placeholder without a value, then a value
  // without a placeholder.
  EXPECT_FALSE(BindClickhouse("a = ?", {}));
  EXPECT_FALSE(BindClickhouse("a = 1", {Value(std::int64_t{1})}));
  // A quote inside a string literal does not end it early.
  EXPECT_EQ(*BindClickhouse("x = 'a\\'?' AND y = ?", {Value("z")}), "x = 'a\\'?' AND y = 'z'");
}

}  // namespace
}  // namespace quillo::dbconn
