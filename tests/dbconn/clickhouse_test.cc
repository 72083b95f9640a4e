// Our native-protocol client and the statement operations against a real ClickHouse server.
#include <gtest/gtest.h>

#include "sql_server_test.h"

namespace quillo::dbconn {
namespace {

using base::Json;

class ClickhouseTest : public SqlServerTest {
 protected:
  void SetUp() override { OpenScratch("clickhouse", "QUILLO_CH", "DROP DATABASE IF EXISTS qt", "CREATE DATABASE qt"); }
};

TEST_F(ClickhouseTest, OpenAndTestWithRightAndWrongPassword) {
  auto t = m_.Test(ctx_, spec_);
  ASSERT_TRUE(t) << t.error().message();
  Spec bad = spec_;
  bad.password = "wrong";
  auto r = m_.Open(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("code: 193"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("Wrong password"), std::string::npos) << r.error().message();
}

TEST_F(ClickhouseTest, DecodesColumnTypes) {
  auto r = Run(id_,
               "SELECT toUInt8(200) AS u8, toInt8(-5) AS i8, toUInt64(18446744073709551615) AS u64, "
               "toInt64(-9007199254740993) AS i64, toFloat32(1.5) AS f32, toFloat64(-2.25) AS f64, "
               "'héllo' AS s, toFixedString('ab', 3) AS fs, toDate('2024-01-02') AS d, "
               "toDateTime('2024-01-02 03:04:05', 'UTC') AS dt, NULL AS n, toNullable(7) AS nn, "
               "CAST('b' AS Enum8('a' = 1, 'b' = 2)) AS e8, CAST('y' AS Enum16('x' = -300, 'y' = 1000)) AS e16, "
               "toUUID('a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11') AS id, toDecimal32(-12.3, 2) AS d32, "
               "toDecimal64('123456789.123456789', 9) AS d64, toDecimal128('-1.5', 20) AS d128, "
               "[1, 2, 3] AS arr, [[toNullable('x'), NULL], []] AS nested, emptyArrayString() AS ea");
  ASSERT_EQ(r.rows.size(), 1u);
  std::vector<std::string> types;
  for (auto& c : r.columns) types.push_back(c.type);
  EXPECT_EQ(types[0], "UInt8");
  EXPECT_EQ(types[10], "Nullable(Nothing)");
  EXPECT_EQ(types[19], "Array(Array(Nullable(String)))");
  EXPECT_EQ(Json(r.rows[0]).dump(),
            R"([200,-5,"18446744073709551615","-9007199254740993",1.5,-2.25,"héllo","ab\u0000",)"
            R"("2024-01-02T00:00:00Z","2024-01-02T03:04:05Z",null,7,"b","y",)"
            R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","-12.30","123456789.123456789",)"
            R"("-1.50000000000000000000",[1,2,3],[["x",null],[]],[]])");
}

TEST_F(ClickhouseTest, CapBlocksAndErrors) {
  auto r = Run(id_, "SELECT number, toString(number) FROM system.numbers LIMIT 200000");
  EXPECT_EQ(r.rows.size(), 1000u);
  EXPECT_EQ(r.rows_returned, 200000);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.rows[999][0], Json(999));
  // Totals and extremes are read and dropped.
  auto t = Run(id_, "SELECT number % 3 AS k, count() FROM numbers(10) GROUP BY k WITH TOTALS ORDER BY k");
  EXPECT_EQ(t.rows_returned, 3);
  auto bad = m_.Query(ctx_, id_, S("SELECT * FROM qt.missing"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("code: 60"), std::string::npos) << bad.error().message();
  // The connection serves the next statement after an exception.
  EXPECT_EQ(Run(id_, "SELECT 1").rows.size(), 1u);
  auto lc = m_.Query(ctx_, id_, "SELECT toLowCardinality('x')");
  ASSERT_FALSE(lc);
  EXPECT_NE(lc.error().message().find("unsupported column type LowCardinality(String)"), std::string::npos)
      << lc.error().message();
  EXPECT_EQ(Run(id_, "SELECT 2").rows.size(), 1u);
}

TEST_F(ClickhouseTest, CatalogueAndItsLimitsOnThisServer) {
  Run(id_, "CREATE TABLE qt.events (id UInt64, name String DEFAULT 'n') ENGINE = MergeTree ORDER BY id");
  Run(id_, "CREATE VIEW qt.v AS SELECT 1");
  Run(id_, "INSERT INTO qt.events SELECT number, toString(number) FROM numbers(5)");
  auto dbs = m_.Databases(ctx_, id_);
  ASSERT_TRUE(dbs) << dbs.error().message();
  std::vector<std::string> names;
  for (auto& d : *dbs) names.push_back(d.name);
  EXPECT_NE(std::find(names.begin(), names.end(), Scratch()), names.end());
  EXPECT_EQ(std::find(names.begin(), names.end(), "system"), names.end());
  auto tables = m_.Tables(ctx_, id_, Scratch());
  ASSERT_TRUE(tables) << tables.error().message();
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].name, "events");
  // Inline rows are refused rather than reported as inserted; INSERT ... SELECT writes them.
  auto inline_rows = m_.Query(ctx_, id_, S("INSERT INTO qt.events VALUES (10, 'ten')"));
  ASSERT_FALSE(inline_rows);
  EXPECT_NE(inline_rows.error().message().find("use INSERT ... SELECT"), std::string::npos);
  EXPECT_EQ(Run(id_, "INSERT INTO qt.events SELECT 10, 'ten'").message, "0 row(s) inserted");
  EXPECT_EQ(Run(id_, "SELECT count() FROM qt.events").rows[0][0], Json(6));
  // This server's system.columns has no "position" and it has no UPDATE statement: both fail
  // with the server's error, cleanly.
  auto d = m_.DescribeTable(ctx_, id_, Scratch(), "", "events");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("position"), std::string::npos) << d.error().message();
  auto u = m_.UpdateCell(ctx_, id_, Scratch(), "", "events", KeyValue{"id", "UInt64", 1}, KeyValue{"name", "String", "x"});
  ASSERT_FALSE(u);
  EXPECT_NE(u.error().message().find("code: 62"), std::string::npos) << u.error().message();
  EXPECT_EQ(Run(id_, "SELECT 3").rows.size(), 1u);
}

TEST_F(ClickhouseTest, StatementCancelledAtTheDeadline) {
  std::string id = OpenId(With({{"queryTimeoutSecs", "1"}}));
  auto start = std::chrono::steady_clock::now();
  auto r = m_.Query(ctx_, id, "SELECT count() FROM system.numbers WHERE sleepEachRow(0) = 0 AND number < 100000000000");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

}  // namespace
}  // namespace quillo::dbconn
