// Our native-protocol client and the statement operations against a real ClickHouse server.
#include <gtest/gtest.h>

#include <thread>

#include "dbconn/clickhouse_values.h"
#include "dbconn/dialect.h"
#include "sql_server_test.h"
#include "testing/wait.h"

namespace quillo::dbconn {
namespace {

using base::Json;

class ClickhouseTest : public SqlServerTest {
 protected:
  // The drop has IF EXISTS so that it also succeeds where there is no such database yet; the
  // create has no such clause and would fail on one left over.
  void SetUp() override { OpenScratch("clickhouse", "QUILLO_CH", "DROP DATABASE IF EXISTS qt", "CREATE DATABASE qt"); }
};

TEST_F(ClickhouseTest, OpenAndTestWithRightAndWrongPassword) {
  auto t = m_.Test(ctx_, spec_);
  ASSERT_TRUE(t) << t.error().message();
  // Only the password differs from the spec that has just passed, so the failure can come from
  // nothing else in it. Both the server's code and its text must reach the caller.
  Spec bad = spec_;
  bad.password = "wrong";
  auto r = m_.Open(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("code: 193"), std::string::npos) << r.error().message();
  EXPECT_NE(r.error().message().find("Wrong password"), std::string::npos) << r.error().message();
}

// One row carries all the types, so the whole result can be compared as a single JSON text.
// Integers beyond 2^53 come as strings because a reader that holds numbers as doubles would lose
// digits: 9007199254740993 is 2^53 + 1.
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
  // The indexes count the select list from 0: 10 is the bare NULL named n and 19 the array named
  // nested. A column added in the middle of the statement shifts them.
  EXPECT_EQ(types[0], "UInt8");
  EXPECT_EQ(types[10], "Nullable(Nothing)");
  EXPECT_EQ(types[19], "Array(Array(Nullable(String)))");
  // FixedString(3) keeps its padding, so 'ab' ends in a zero byte. Enums come as their names, not
  // their numbers. Decimals are strings filled up to their scale: -12.3 with 2 places reads
  // "-12.30", and -1.5 with 20 places gets twenty digits after the point.
  EXPECT_EQ(Json(r.rows[0]).dump(),
            R"([200,-5,"18446744073709551615","-9007199254740993",1.5,-2.25,"héllo","ab\u0000",)"
            R"("2024-01-02","2024-01-02T03:04:05Z",null,7,"b","y",)"
            R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","-12.30","123456789.123456789",)"
            R"("-1.50000000000000000000",[1,2,3],[["x",null],[]],[]])");
}

TEST_F(ClickhouseTest, CapBlocksAndErrors) {
  auto r = Run(id_, "SELECT number, toString(number) FROM system.numbers LIMIT 200000");
  // Only 1000 rows are kept, but rows_returned goes on counting to 200000, and truncated tells the
  // caller that the two differ. Row 999 holding the number 999 shows that the kept rows are the
  // first ones, with none lost or repeated on the way.
  EXPECT_EQ(r.rows.size(), 1000u);
  EXPECT_EQ(r.rows_returned, 200000);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.rows[999][0], Json(999));
  // Totals and extremes are read and dropped.
  auto t = Run(id_, "SELECT number % 3 AS k, count() FROM numbers(10) GROUP BY k WITH TOTALS ORDER BY k");
  // number % 3 gives the keys 0, 1 and 2, hence three rows; a fourth would mean that the totals
  // row had been counted.
  EXPECT_EQ(t.rows_returned, 3);
  auto bad = m_.Query(ctx_, id_, S("SELECT * FROM qt.missing"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("code: 60"), std::string::npos) << bad.error().message();
  // The connection serves the next statement after an exception.
  EXPECT_EQ(Run(id_, "SELECT 1").rows.size(), 1u);
  // The server accepts this statement; it is the client that does not support the column type of
  // the answer. The next statement on the same id must still get its own result, not remains of
  // this one.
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
  // The server's own system database is left out of the list.
  EXPECT_EQ(std::find(names.begin(), names.end(), "system"), names.end());
  auto tables = m_.Tables(ctx_, id_, Scratch());
  ASSERT_TRUE(tables) << tables.error().message();
  // The view qt.v exists as well, so a single entry shows that views are not listed as tables.
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].name, "events");
  // Rows after FORMAT are refused rather than reported as inserted; INSERT ... SELECT writes.
  auto formatted = m_.Query(ctx_, id_, S("INSERT INTO qt.events FORMAT CSV 10,ten"));
  ASSERT_FALSE(formatted);
  EXPECT_NE(formatted.error().message().find("use INSERT ... VALUES or INSERT ... SELECT"), std::string::npos);
  // The message counts 0 rows for INSERT ... SELECT although a row is written, so the count below
  // is the real check: five rows from numbers(5) plus this one make 6, with nothing from the
  // refused CSV row.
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
  // Both errors above came over this id, and it must still serve a plain statement.
  EXPECT_EQ(Run(id_, "SELECT 3").rows.size(), 1u);
}

TEST_F(ClickhouseTest, StatementCancelledAtTheDeadline) {
  std::string id = OpenId(With({{"queryTimeoutSecs", "1"}}));
  auto start = std::chrono::steady_clock::now();
  // Going through 100000000000 numbers takes far longer than the one second allowed, so the
  // statement can only end early through the deadline.
  auto r = m_.Query(ctx_, id, "SELECT count() FROM system.numbers WHERE sleepEachRow(0) = 0 AND number < 100000000000");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // Five seconds leave slack over the one-second limit for a busy machine, yet still catch a
  // client that waits for the query to finish.
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

// A time-out and a cancel both stop the query on the server, not only on our side.
TEST_F(ClickhouseTest, TimeOutAndCancelStopTheQueryOnTheServer) {
  std::string id = OpenId(With({{"queryTimeoutSecs", "1"}}));
  // Counts the queries now running on the server whose text holds the marker. This statement holds
  // the marker as well, so the NOT LIKE on system.processes keeps it from counting itself.
  auto running = [&](const std::string& marker) {
    return Run(id_, "SELECT count() FROM system.processes WHERE query LIKE '%" + marker +
                        "%' AND query NOT LIKE '%system.processes%'")
        .rows[0][0];
  };
  // The comparison with '' is true for these markers and changes nothing in the result; it only
  // puts the marker into the query text, where running() looks for it.
  auto slow = [](const std::string& marker) {
    return "SELECT count() FROM system.numbers WHERE number < 100000000000 AND '" + marker + "' != ''";
  };
  // The server checks for a cancel between blocks; on a loaded machine that can take seconds.
  constexpr auto kServerStops = std::chrono::seconds(20);
  for (int round = 0; round < 3; ++round) {  // each retry must not leave one more behind
    // A marker for each round ties the count to that round's query, so a failure names the round
    // whose query went on running.
    const std::string marker = Scratch() + "-deadline-" + std::to_string(round);
    auto r = m_.Query(ctx_, id, slow(marker));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
    EXPECT_TRUE(testing::WaitFor([&] { return running(marker) == Json(0); }, kServerStops)) << marker;
  }
  const std::string marker = Scratch() + "-cancel";
  auto cancel = base::Context::Background().WithCancel();
  // The cancel has to arrive while the query runs, so a second thread waits until the server lists
  // the marker once. The result of the wait is dropped on purpose: the cancel goes out even if the
  // marker was never seen, and the main thread is not left sitting in the query.
  std::thread canceller([&] {
    (void)testing::WaitFor([&] { return running(marker) == Json(1); });
    cancel.Cancel();
  });
  auto r = m_.Query(cancel, id_, slow(marker));
  // The join comes before the assertions because a failed ASSERT leaves the test at once, and
  // destroying a thread that has not been joined ends the whole program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kCanceled)) << r.error().message();
  EXPECT_TRUE(testing::WaitFor([&] { return running(marker) == Json(0); }, kServerStops));
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

TEST_F(ClickhouseTest, NamesAreQuotedByTheServersEscapeRules) {
  // The names end in a backslash, hold a backtick, or do both. Backslash is an escape character
  // inside backticks, so one left as it is at the end of a name would swallow the closing
  // backtick.
  for (const std::string name : {"ends\\", "back`tick", "both\\`"}) {
    Run(id_, "CREATE TABLE " + QualifyTable("clickhouse", Scratch(), "", name) + " (x UInt8) ENGINE = Memory");
    Run(id_, "INSERT INTO " + QualifyTable("clickhouse", Scratch(), "", name) + " VALUES (1)");
  }
  // The names are stored exactly as given: the doubled backslashes in the raw string are JSON's
  // way of writing one.
  EXPECT_EQ(Json(Run(id_, "SELECT name FROM system.tables WHERE database = '" + Scratch() + "' ORDER BY name").rows).dump(),
            R"([["back`tick"],["both\\`"],["ends\\"]])");
}

TEST_F(ClickhouseTest, ReadOnlyQueryRefusesWritesOnTheServer) {
  Run(id_, "CREATE TABLE qt.ro (id UInt64) ENGINE = MergeTree ORDER BY id");
  Run(id_, "INSERT INTO qt.ro VALUES (1)");
  auto read = m_.QueryReadOnly(ctx_, id_, S("SELECT id FROM qt.ro"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(Json(read->rows).dump(), "[[1]]");
  // SET readonly = 0 is among them because a read-only query must not be able to lift its own
  // restriction. Looking for "readonly" in the error makes sure that the statement failed for this
  // reason and not, say, for a missing table.
  for (const std::string sql : {"INSERT INTO qt.ro SELECT 2", "CREATE TABLE qt.other (id UInt64) ENGINE = Memory",
                                "DROP TABLE qt.ro", "SET readonly = 0"}) {
    auto r = m_.QueryReadOnly(ctx_, id_, S(sql));
    ASSERT_FALSE(r) << sql;
    EXPECT_NE(r.error().message().find("readonly"), std::string::npos) << sql << ": " << r.error().message();
  }
  // The setting was the one query's: the connection still writes afterwards.
  Run(id_, "INSERT INTO qt.ro VALUES (3)");
  // The rows are 1 and 3, so the refused insert of 2 left nothing behind, and the table itself
  // shows that the DROP did not take effect.
  EXPECT_EQ(Json(Run(id_, "SELECT id FROM qt.ro ORDER BY id").rows).dump(), "[[1],[3]]");
}

TEST_F(ClickhouseTest, InsertValuesReachesTheTable) {
  Run(id_,
      "CREATE TABLE qt.t (id UInt64, name String, score Nullable(Float64), day Date, at DateTime('UTC'), "
      "tags Array(String), kind Enum8('a' = 1, 'b' = 2), amount Decimal(9, 2), uid UUID, code FixedString(2), "
      "delta Int16) ENGINE = MergeTree ORDER BY id");
  // Several literals need converting to their column. The doubled quote in 'it''s' becomes one
  // quote, 0 becomes the first second of 1970, and the enum is given once by name and once by
  // number, where 1 reads back as "a". 'c' is padded with a zero byte to two, and 12.3 becomes
  // "12.30". The closing semicolon is accepted.
  EXPECT_EQ(Run(id_, "INSERT INTO qt.t VALUES (1, 'it''s \\n', 1.5, '2024-01-02', '2024-01-02 03:04:05', ['x', 'y'], "
                     "'b', 12.3, 'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11', 'ab', -300),\n"
                     "(2, 'two', NULL, '1970-01-01', 0, [], 1, -0.05, '00000000-0000-0000-0000-000000000000', 'c', 7);")
                .message,
            "2 row(s) inserted");
  // A column list, in another order; the rest take their defaults.
  EXPECT_EQ(Run(id_, "insert into qt.t (name, id) values ('three', 3)").message, "1 row(s) inserted");
  auto r = Run(id_, "SELECT * FROM qt.t ORDER BY id");
  ASSERT_EQ(r.rows.size(), 3u);
  EXPECT_EQ(Json(r.rows[0]).dump(),
            R"([1,"it's \n",1.5,"2024-01-02","2024-01-02T03:04:05Z",["x","y"],"b","12.30",)"
            R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11","ab",-300])");
  EXPECT_EQ(Json(r.rows[1]).dump(),
            R"([2,"two",null,"1970-01-01","1970-01-01T00:00:00Z",[],"a","-0.05",)"
            R"("00000000-0000-0000-0000-000000000000","c\u0000",7])");
  EXPECT_EQ(Json(r.rows[2][1]).dump(), R"("three")");

  // Rows that do not fit are refused before anything is written, and the connection stays usable.
  struct Bad {
    std::string values, error;
  };
  // Each error is the part of the message that tells the user what to change. The first row has 2
  // values for the table's 11 columns, 70000 is above the Int16 maximum of 32767, 'c' is no name
  // of the enum, and 1.234 has a digit more than Decimal(9, 2) can hold. today() is a call and not
  // a literal, so the message points to INSERT ... SELECT.
  const std::vector<Bad> bad = {
      {"(4, 'x')", "VALUES row 1 has 2 values for 11 columns"},
      {"(4, 'x', 1, '2024-01-02', 0, [], 'a', 1, '00000000-0000-0000-0000-000000000000', 'c', 70000)",
       "column delta: clickhouse: value 70000 does not fit Int16"},
      {"(NULL, 'x', 1, '2024-01-02', 0, [], 'a', 1, '00000000-0000-0000-0000-000000000000', 'c', 1)",
       "column id: clickhouse: NULL for a column of type UInt64"},
      {"(4, 'x', 1, '2024-01-02', 0, [], 'c', 1, '00000000-0000-0000-0000-000000000000', 'c', 1)",
       "column kind: clickhouse: value 'c' does not fit Enum8"},
      {"(4, 'x', 1, '2024-01-02', 0, [], 'a', 1.234, '00000000-0000-0000-0000-000000000000', 'c', 1)",
       "does not fit Decimal with 2 places"},
      {"(4, 'x', 1, today(), 0, [], 'a', 1, '00000000-0000-0000-0000-000000000000', 'c', 1)",
       "use INSERT ... SELECT for expressions"},
      {"(4, 'x'", "missing ')'"},
  };
  for (const auto& b : bad) {
    auto res = m_.Query(ctx_, id_, S("INSERT INTO qt.t VALUES " + b.values));
    ASSERT_FALSE(res) << b.values;
    EXPECT_NE(res.error().message().find(b.error), std::string::npos) << res.error().message();
  }
  // Three rows as before the loop, so not one of the refused statements wrote anything.
  EXPECT_EQ(Run(id_, "SELECT count() FROM qt.t").rows[0][0], Json(3));
}

TEST(ClickhouseValuesTest, WhereTheRowsBegin) {
  struct Case {
    std::string sql;
    std::optional<std::string> rows;  // the text after VALUES
  };
  // The offset expected is the one right after the VALUES keyword, with any space kept. The same
  // word as a quoted column, a table name, a comment, a string, a table function or a format name
  // must not be taken for it.
  const std::vector<Case> cases = {
      {"INSERT INTO t VALUES (1)", " (1)"},
      {"insert into db.t (a, `values`) values(1, 2)", "(1, 2)"},
      {"INSERT INTO TABLE `my values` VALUES ('VALUES')", " ('VALUES')"},
      {"INSERT INTO values VALUES (1)", " (1)"},
      {"INSERT /* VALUES */ INTO t -- VALUES\n VALUES (1)", " (1)"},
      {"INSERT INTO t SELECT * FROM values('a UInt8', 1)", std::nullopt},
      {"INSERT INTO t FORMAT Values (1)", std::nullopt},
      {"INSERT INTO t (a) SETTINGS x = 1 VALUES (1)", " (1)"},
      {"SELECT 'INSERT INTO t VALUES (1)'", std::nullopt},
      {"INSERT INTO `t\\", std::nullopt},  // a name left open by a final backslash
  };
  for (const auto& c : cases) {
    std::optional<std::size_t> at = InlineValuesStart(c.sql);
    // A case without rows ends here, since the substr below needs an offset.
    if (!c.rows) {
      EXPECT_FALSE(at) << c.sql;
      continue;
    }
    ASSERT_TRUE(at) << c.sql;
    EXPECT_EQ(c.sql.substr(*at), *c.rows) << c.sql;
  }
}

}  // namespace
}  // namespace quillo::dbconn
