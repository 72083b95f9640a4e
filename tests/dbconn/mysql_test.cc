// The manager, catalogue, statements and cell edits against a real MariaDB server.
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "sql_server_test.h"
#include "testing/scoped_env.h"

namespace quillo::dbconn {
namespace {

using base::Json;

// MySQL has no schemas inside a database, so the scratch area is a whole database. SQL given to
// Run names it qt; calls that take the database as an argument bypass Rewrite and pass Scratch()
// instead.
class MysqlTest : public SqlServerTest {
 protected:
  // The drop clears what an interrupted run may have left, which would make the CREATE fail.
  void SetUp() override { OpenScratch("mysql", "QUILLO_MYSQL", "DROP DATABASE IF EXISTS qt", "CREATE DATABASE qt"); }
};

TEST_F(MysqlTest, OpenAndTestWithRightAndWrongPassword) {
  auto t = m_.Test(ctx_, spec_);
  ASSERT_TRUE(t) << t.error().message();
  // A copy, so that spec_ keeps the right password for the TLS attempt below; otherwise that one
  // could fail for the wrong reason.
  Spec bad = spec_;
  bad.password = "wrong";
  auto r = m_.Open(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("Access denied"), std::string::npos) << r.error().message();
  // TLS demanded from a server without it fails instead of going on in the clear.
  auto tls = m_.Open(ctx_, With({{"tls", "true"}}));
  EXPECT_FALSE(tls);
}

// Two rows, one table and one view give each catalogue call something to count or to leave out.
TEST_F(MysqlTest, CatalogueAndDescribe) {
  Run(id_, "CREATE TABLE qt.items (id BIGINT PRIMARY KEY, name VARCHAR(20) NOT NULL DEFAULT 'n', price DECIMAL(12,2))");
  Run(id_, "CREATE VIEW qt.v AS SELECT 1");
  Run(id_, "INSERT INTO qt.items VALUES (1, 'a', 1.50), (2, 'b', NULL)");
  auto dbs = m_.Databases(ctx_, id_);
  ASSERT_TRUE(dbs);
  std::vector<std::string> names;
  for (auto& d : *dbs) names.push_back(d.name);
  EXPECT_NE(std::find(names.begin(), names.end(), Scratch()), names.end());
  // The server's own mysql database exists but is left out of the list.
  EXPECT_EQ(std::find(names.begin(), names.end(), "mysql"), names.end());
  auto schemas = m_.Schemas(ctx_, id_);
  ASSERT_TRUE(schemas);
  // For this engine the call succeeds with an empty list rather than failing.
  EXPECT_TRUE(schemas->empty());
  auto tables = m_.Tables(ctx_, id_, Scratch());
  ASSERT_TRUE(tables);
  // Two objects were created, but the view v is not listed as a table.
  ASSERT_EQ(tables->size(), 1u);
  EXPECT_EQ((*tables)[0].name, "items");
  auto d = m_.DescribeTable(ctx_, id_, Scratch(), "", "items");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->row_count, 2);
  ASSERT_EQ(d->columns.size(), 3u);
  EXPECT_EQ(d->columns[0].position, 1);
  EXPECT_TRUE(d->columns[0].is_primary);
  // The type comes without its length: varchar, not varchar(20).
  EXPECT_EQ(d->columns[1].type, "varchar");
  EXPECT_FALSE(d->columns[1].nullable);
  // MariaDB reports a column default as an SQL expression, so a text default keeps its quotes.
  EXPECT_EQ(d->columns[1].default_value, "'n'");
  EXPECT_TRUE(d->columns[2].nullable);
  // An empty database means the handle's own one ("quillo" here), where the table is not.
  auto missing = m_.DescribeTable(ctx_, id_, "", "", "items");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("doesn't exist"), std::string::npos) << missing.error().message();
}

TEST_F(MysqlTest, QueriesValuesAndTheCap) {
  Run(id_, "CREATE TABLE qt.n (v INT)");
  // seq_1_to_1500 is a virtual table of MariaDB's sequence engine that yields the numbers 1 to
  // 1500, so one statement fills the table.
  Run(id_, "INSERT INTO qt.n SELECT seq FROM seq_1_to_1500");
  auto r = Run(id_, "SELECT v, CAST(v AS CHAR) AS t FROM qt.n ORDER BY v");
  // The cap limits the rows kept, not the rows counted: 1000 are held, rows_returned still says
  // 1500, and truncated marks the difference.
  EXPECT_EQ(r.rows.size(), 1000u);
  EXPECT_EQ(r.rows_returned, 1500);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.columns[0].type, "INT");
  EXPECT_EQ(r.rows[0][0], Json(1));
  auto v = Run(id_,
               "SELECT CAST(9007199254740993 AS SIGNED), CAST(12.30 AS DECIMAL(10,2)), NULL, X'6869', "
               "CAST('2024-01-02 03:04:05.5' AS DATETIME(1)), CAST('2024-01-02' AS DATE), 1.5e0, 'héllo'");
  ASSERT_EQ(v.rows.size(), 1u);
  // Comparing the dumped JSON checks types as well as values. 9007199254740993 is 2^53 + 1, which
  // a double cannot hold, so it comes as text; the decimal is text too and keeps its last zero,
  // while 1.5e0 is a plain number. X'6869' is the two bytes of "hi".
  EXPECT_EQ(Json(v.rows[0]).dump(),
            R"(["9007199254740993","12.30",null,"hi","2024-01-02 03:04:05.5","2024-01-02",1.5,"héllo"])");
  EXPECT_EQ(Run(id_, "INSERT INTO qt.n VALUES (1),(2),(3)").message, "3 row(s) inserted");
  EXPECT_EQ(Run(id_, "CREATE TABLE qt.e (a INT)").message, "OK");
  // The table holds 1 to 1500 plus a second 1, 2 and 3, so v > 1000 matches 1001 to 1500, which is
  // 500 rows. The lower-case verb must still give the "deleted" wording.
  EXPECT_EQ(Run(id_, "delete from qt.n where v > 1000").message, "500 row(s) deleted");
  // Multiple statements are off.
  auto two = m_.Query(ctx_, id_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("syntax"), std::string::npos) << two.error().message();
}

TEST_F(MysqlTest, StatementKilledAtTheDeadline) {
  // The one-second limit belongs to this handle alone; id_ keeps its own settings and serves below
  // to watch the server from outside.
  std::string id = OpenId(With({{"queryTimeoutSecs", "1"}}));
  auto start = std::chrono::steady_clock::now();
  auto r = m_.Query(ctx_, id, "SELECT SLEEP(30)");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // Far below the 30 seconds of the sleep, so the call cannot have waited for the statement to
  // finish, with slack above the one-second limit for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(5));
  // The server drops a killed statement from its process list shortly after the kill.
  Json running;
  // Waits at most 40 times 50 ms, about two seconds. The filter compares the whole statement text,
  // so the polling query, whose own text is longer, does not count itself.
  for (int i = 0; i < 40; ++i) {
    running = Run(id_, "SELECT COUNT(*) FROM information_schema.processlist WHERE info = 'SELECT SLEEP(30)'")
                  .rows[0][0];
    if (running == Json(0)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running, Json(0));
  // The handle must still answer after one of its statements was killed.
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

// A read-only transaction does not stop SELECT … INTO OUTFILE or INTO DUMPFILE from writing a
// file on the server, so the read-only road refuses any text naming them.
TEST_F(MysqlTest, ReadOnlyRoad) {
  Run(id_, "CREATE TABLE qt.t (a INT)");
  Run(id_, "INSERT INTO qt.t VALUES (1)");
  // bump() writes a row although it is called from a SELECT, which a look at the first word cannot
  // see. The semicolons inside BEGIN … END belong to one CREATE FUNCTION statement, so it passes
  // with multiple statements off.
  Run(id_, "CREATE FUNCTION qt.bump() RETURNS INT MODIFIES SQL DATA BEGIN INSERT INTO qt.t VALUES (2); RETURN 1; END");
  // The process id keeps test runs on one machine from meeting in the same file; the server also
  // refuses to write over an existing one.
  std::string file = "/tmp/quillo-outfile-" + std::to_string(getpid());
  for (std::string sql : {"SELECT a FROM qt.t INTO OUTFILE '" + file + "'", "select a from qt.t into dumpfile '" + file + "'",
                          "SELECT a INTO OUTFILE '" + file + "' FROM qt.t",
                          "SELECT a FROM qt.t /*!50000 INTO OutFile '" + file + "' */",
                          "SELECT a FROM qt.t /*!50000INTO OUTFILE '" + file + "' */",
                          "WITH c AS (SELECT a FROM qt.t) SELECT * FROM c INTO OUTFILE '" + file + "'"}) {
    auto r = m_.QueryReadOnly(ctx_, id_, S(sql));
    ASSERT_FALSE(r) << sql;
    // The wording shows that the refusal came from the text check, and not from a server that
    // happens to deny the file privilege.
    EXPECT_NE(r.error().message().find("OUTFILE or DUMPFILE"), std::string::npos) << r.error().message();
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  // Writes behind a reading first word fail in the read-only transaction; so does a second statement.
  for (std::string sql : {"SELECT qt.bump()", "SELECT 1; DELETE FROM qt.t"}) {
    EXPECT_FALSE(m_.QueryReadOnly(ctx_, id_, S(sql))) << sql;
  }
  auto read = m_.QueryReadOnly(ctx_, id_, S("SELECT count(*) FROM qt.t"));
  ASSERT_TRUE(read) << read.error().message();
  // Still one row: neither the insert inside bump() nor the DELETE after the semicolon took
  // effect.
  EXPECT_EQ(read->rows[0][0], Json(1));
}

// UpdateCell takes the key first and the new value second, and the key may be any column that
// finds exactly one row. By default MySQL reports the rows an UPDATE changed, not those it
// matched, so writing qty 1 over 1 below would report zero and must not be mistaken for a missing
// row.
TEST_F(MysqlTest, CellEdits) {
  Run(id_,
      "CREATE TABLE qt.lines (order_id BIGINT, line INT, qty INT, price DECIMAL(30,10), note VARCHAR(10), "
      "PRIMARY KEY (order_id, line))");
  // order_id is half of the primary key: 7 finds two rows and 5 finds one, while each note is
  // unique.
  Run(id_, "INSERT INTO qt.lines VALUES (7, 1, 1, 1.5, 'a'), (7, 2, 2, 2, 'b'), (5, 1, 3, 3, 'c')");
  // The value has 20 digits before the point and 10 after, which fills DECIMAL(30,10) exactly. A
  // double keeps about 17 digits, so the text must reach the server without passing through one.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"note", "varchar", "c"},
                            KeyValue{"price", "decimal", "12345678901234567890.1234567891"}));
  EXPECT_EQ(Run(id_, "SELECT price FROM qt.lines WHERE note = 'c'").rows[0][0],
            Json("12345678901234567890.1234567891"));
  auto st = m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"order_id", "bigint", 7},
                          KeyValue{"qty", "int", 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key column order_id matches 2 rows; nothing was changed");
  // Ordered by note the rows are a, b and c; a 0 in the first two places would mean that the
  // refused edit had been written.
  EXPECT_EQ(Json(Run(id_, "SELECT qty FROM qt.lines ORDER BY note").rows).dump(), "[[1],[2],[3]]");
  // Writing the value a cell already holds still finds its row.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"note", "varchar", "a"},
                            KeyValue{"qty", "int", 1}));
  // The spaces around the number are dropped, and 42 is stored.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"note", "varchar", "b"},
                            KeyValue{"qty", "int", " 42 "}));
  EXPECT_EQ(Run(id_, "SELECT qty FROM qt.lines WHERE note = 'b'").rows[0][0], Json(42));
  // No row has this note. That case has its own error code, apart from the one for too many rows.
  auto gone = m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"note", "varchar", "zz"},
                            KeyValue{"qty", "int", 1});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kRowNotFound));
  // A value with quotes and backslashes is an argument, never SQL.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"note", "varchar", "a"},
                            KeyValue{"note", "varchar", "x'\\\"y"}));
  // After C++ the SQL literal reads 'x\'\\"y', which MySQL in turn unescapes to the five
  // characters x'\"y that were passed above.
  EXPECT_EQ(Run(id_, "SELECT COUNT(*) FROM qt.lines WHERE note = 'x\\'\\\\\"y'").rows[0][0], Json(1));
}

// MyISAM and MEMORY have no transactions, so a row once written stays written. The matches must
// therefore be counted before the update; writing first and rolling back on a count of two would
// pass on InnoDB alone.
TEST_F(MysqlTest, KeyMatchingSeveralRowsChangesNothingOnEnginesWithoutRollback) {
  for (const char* engine : {"MyISAM", "MEMORY", "InnoDB"}) {
    SCOPED_TRACE(engine);
    Run(id_, "DROP TABLE IF EXISTS qt.lines");
    Run(id_, std::string("CREATE TABLE qt.lines (order_id INT, line INT, qty INT, PRIMARY KEY (order_id, line)) ENGINE=") +
                 engine);
    Run(id_, "INSERT INTO qt.lines VALUES (7, 1, 1), (7, 2, 2), (5, 1, 3)");
    auto st = m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"order_id", "int", 7}, KeyValue{"qty", "int", 0});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "key column order_id matches 2 rows; nothing was changed");
    // This order lists (7,1), (7,2) and (5,1), so untouched quantities read 1, 2, 3.
    EXPECT_EQ(Json(Run(id_, "SELECT qty FROM qt.lines ORDER BY order_id DESC, line").rows).dump(), "[[1],[2],[3]]");
    // A key that finds one row goes through on the same engine, so the refusal above is not a
    // general failure.
    ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"order_id", "int", 5}, KeyValue{"qty", "int", 30}));
    EXPECT_EQ(Json(Run(id_, "SELECT qty FROM qt.lines ORDER BY order_id DESC, line").rows).dump(), "[[1],[2],[30]]");
    auto gone = m_.UpdateCell(ctx_, id_, Scratch(), "", "lines", KeyValue{"order_id", "int", 9}, KeyValue{"qty", "int", 1});
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().Is(kRowNotFound));
  }
}

TEST_F(MysqlTest, DatesAreStoredAsTypedWhateverTheMachinesZone) {
  Run(id_, "CREATE TABLE qt.d (id INT PRIMARY KEY, day DATE, at DATETIME(3), ts TIMESTAMP NULL, t TIME)");
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles", "Europe/Berlin"}) {
    // The zone changes for the test process alone, not for the server, so a difference between the
    // rounds would come from a conversion on the client side. tzset makes the C library take up
    // the new TZ.
    testing::ScopedEnv tz("TZ", zone);
    tzset();
    // Each round ends with the id changed to 3, while set() looks for id 1, so the row is made
    // anew.
    Run(id_, "DELETE FROM qt.d");
    Run(id_, "INSERT INTO qt.d (id) VALUES (1)");
    auto set = [&](const char* column, const char* type, const char* text) {
      auto st = m_.UpdateCell(ctx_, id_, Scratch(), "", "d", KeyValue{"id", "int", 1}, KeyValue{column, type, text});
      EXPECT_TRUE(st) << zone << " " << column << ": " << (st ? "" : st.error().message());
    };
    set("day", "date", "2024-03-01");
    set("at", "datetime", "2024-03-01 00:30:00.25");
    set("ts", "timestamp", "2024-03-31 02:30:00");  // an hour Berlin skips
    set("t", "time", "10:20:30");
    // The server turns the values into text itself, so a mistake in reading them back cannot hide
    // one in storing them. DATETIME(3) shows .25 as .250; half past midnight is close enough to
    // the day's edge for a shift to the west to change the date.
    EXPECT_EQ(Json(Run(id_, "SELECT CAST(day AS CHAR), CAST(at AS CHAR), CAST(ts AS CHAR), CAST(t AS CHAR) FROM qt.d")
                       .rows)
                  .dump(),
              R"([["2024-03-01","2024-03-01 00:30:00.250","2024-03-31 02:30:00","10:20:30"]])")
        << zone;
    // A value typed with a zone names its instant, which the row shows in the server's zone.
    set("ts", "timestamp", "2024-03-01T08:00:00+08:00");
    auto row = Run(id_, "SELECT ts, CAST(ts AS CHAR), UNIX_TIMESTAMP(ts) FROM qt.d").rows[0];
    // The first column is converted by the manager and the second by the server; they agree when
    // reading adds no shift.
    EXPECT_EQ(row[0], row[1]) << zone;
    // 08:00 at +08:00 is midnight UTC on 1 March 2024, which is 1709251200 seconds after the
    // epoch.
    EXPECT_EQ(row[2], Json(1709251200)) << zone;
    // A TIME value and a DATE value read back address their row.
    ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "d", KeyValue{"t", "time", "10:20:30"}, KeyValue{"id", "int", 2}));
    ASSERT_TRUE(m_.UpdateCell(ctx_, id_, Scratch(), "", "d", KeyValue{"day", "date", "2024-03-01"}, KeyValue{"id", "int", 3}));
    // The edit by time set the id to 2 and the edit by date set it to 3, so 3 shows that the later
    // one landed on the row.
    EXPECT_EQ(Run(id_, "SELECT id FROM qt.d").rows[0][0], Json(3));
  }
  // The last ScopedEnv ended with the loop body, so the C library has to read TZ once more.
  tzset();
}

// The mariadb client is the oracle: on a server whose zone is Los Angeles, a TIMESTAMP or
// DATETIME typed into a cell is stored as the client stores the same text, refused where it
// refuses it, and shown as it shows it, whatever the zone quillo runs in.
TEST_F(MysqlTest, TimestampsAsTheServersClientReadsThem) {
  auto cli = [&](const std::string& sql, const std::string& db = "") {
    // --no-defaults keeps the machine's option files out of the comparison; -N and -B drop the
    // header and the table frame, so that the output is bare values.
    std::vector<std::string> argv = {"mariadb", "--no-defaults", "-h", spec_.host, "-P", std::to_string(spec_.port),
                                     "-u", spec_.user, "-N", "-B", "-e", sql};
    if (!db.empty()) argv.push_back(db);
    return Cli(argv, {"MYSQL_PWD=" + spec_.password});
  };
  // The server knows a zone by name only after its zone tables are filled, so the one zone needed
  // is loaded if it is absent.
  if (cli("SELECT COUNT(*) FROM mysql.time_zone_name WHERE Name = 'America/Los_Angeles'") == "0") {
    auto loaded = Cli({"sh", "-c",
                       "mariadb-tzinfo-to-sql /usr/share/zoneinfo/America/Los_Angeles America/Los_Angeles | "
                       "mariadb --no-defaults -h \"$H\" -P \"$P\" -u \"$U\" mysql"},
                      {"MYSQL_PWD=" + spec_.password, "H=" + spec_.host, "P=" + std::to_string(spec_.port), "U=" + spec_.user});
    // Cli marks a failure with a leading "error". A shell pipeline gives the exit status of its
    // last command, here the mariadb client that loads the table.
    ASSERT_EQ(loaded.rfind("error", 0), std::string::npos) << loaded;
  }
  const std::string before = cli("SELECT @@global.time_zone");
  ASSERT_EQ(cli("SET GLOBAL time_zone = 'America/Los_Angeles'"), "");
  // The zone is global to the server and would outlast this test. A failed ASSERT returns from the
  // test body at once, so the reset sits in a destructor, which runs on that way out too.
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] { (void)cli("SET GLOBAL time_zone = '" + before + "'"); }};
  std::string id = OpenId(spec_);  // new connections: the zone the server now gives them
  Run(id, "CREATE TABLE qt.d (id INT PRIMARY KEY, ts TIMESTAMP(3) NULL, dt DATETIME(3) NULL)");
  Run(id, "INSERT INTO qt.d (id) VALUES (1), (2)");
  // Besides plain forms, the list has an hour Los Angeles skips in March, one it has twice in
  // November, and a bare date. 1969-12-31 23:59:59 there is 07:59:59 UTC on 1 January 1970, so it
  // lies after the epoch and not before it.
  const char* typed[] = {"2024-02-29 12:34:56", "2024-02-29T12:34:56.5", "2024-03-10 02:30:00", "2024-11-03 01:30:00",
                         "1969-12-31 23:59:59", "1970-01-01 00:00:00", "2024-03-10"};
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles", "UTC"}) {
    testing::ScopedEnv tz("TZ", zone);
    tzset();
    for (const char* text : typed) {
      for (const char* column : {"ts", "dt"}) {
        const std::string type = std::string(column) == "ts" ? "timestamp" : "datetime";
        // Row 1 is written by the manager and row 2 by the client. Both go back to NULL first, so
        // a refused value cannot be taken for the one left by the previous text.
        const std::string reset = std::string("UPDATE qt.d SET ") + column + " = NULL";
        Run(id, reset);
        auto st = m_.UpdateCell(ctx_, id, Scratch(), "", "d", KeyValue{"id", "int", 1}, KeyValue{column, type, text});
        std::string by_cli = cli(std::string("UPDATE d SET ") + column + " = '" + text + "' WHERE id = 2", Scratch());
        // Both must accept the text or both must refuse it; which of the two is left to the
        // server.
        EXPECT_EQ(st.has_value(), by_cli.rfind("error", 0) == std::string::npos)
            << zone << " " << column << " " << text << ": " << (st ? "" : st.error().message()) << " / " << by_cli;
        const std::string shown_by_cli = cli(std::string("SELECT IFNULL(") + column + ", 'NULL') FROM d ORDER BY id", Scratch());
        auto rows = Run(id, std::string("SELECT ") + column + " FROM qt.d ORDER BY id").rows;
        std::string shown;
        // Builds the shape the client prints: one value a line, NULL spelled out, and no line
        // break at the end, since Cli strips it.
        for (const auto& r : rows) shown += (shown.empty() ? "" : "\n") + (r[0].is_null() ? "NULL" : r[0].get<std::string>());
        if (st) {
          EXPECT_EQ(shown, shown_by_cli) << zone << " " << column << " " << text;
          // The line above compares how the values are shown, this one how they were stored: row 1
          // and row 2 read through the same road must be equal.
          EXPECT_EQ(rows[0][0], rows[1][0]) << zone << " " << column << " " << text;
        }
      }
    }
  }
  tzset();
  ASSERT_TRUE(m_.Close(id));
}

// 18446744073709551615 is 2^64 - 1, the largest unsigned value. It comes back as text, and that
// text must work as a key again.
TEST_F(MysqlTest, UnsignedBigintBeyondTheSignedRangeIsAKey) {
  Run(id_, "CREATE TABLE qt.u (id BIGINT UNSIGNED PRIMARY KEY, n BIGINT UNSIGNED)");
  Run(id_, "INSERT INTO qt.u VALUES (18446744073709551615, 1)");
  auto key = Run(id_, "SELECT id FROM qt.u").rows[0][0];
  EXPECT_EQ(key, Json("18446744073709551615"));
  auto st = m_.UpdateCell(ctx_, id_, Scratch(), "", "u", KeyValue{"id", "bigint unsigned", key},
                          KeyValue{"n", "bigint unsigned", "9223372036854775808"});
  ASSERT_TRUE(st) << st.error().message();
  // 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds. The cast lets the
  // server write the digits, so the check does not lean on the manager's number conversion.
  EXPECT_EQ(Run(id_, "SELECT CAST(n AS CHAR) FROM qt.u").rows[0][0], Json("9223372036854775808"));
}

}  // namespace
}  // namespace quillo::dbconn
