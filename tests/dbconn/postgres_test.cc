// The manager, catalogue, statements and cell edits against a real PostgreSQL server.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "sql_server_test.h"
#include "testing/scoped_env.h"

namespace quillo::dbconn {
namespace {

using base::Json;

// A PostgreSQL connection stays within one database, so the scratch area is a schema inside it,
// and tests that need settings of their own create a further database.
class PostgresTest : public SqlServerTest {
 protected:
  // CASCADE is needed because a schema that still holds tables from an earlier run cannot be
  // dropped without it.
  void SetUp() override { OpenScratch("postgres", "QUILLO_PG", "DROP SCHEMA IF EXISTS qt CASCADE", "CREATE SCHEMA qt"); }

  // A fresh database `db` with one setting of its own (ALTER DATABASE … SET `setting`), opened.
  std::string OpenDatabaseWith(const std::string& db, const std::string& setting) {
    Run(id_, "DROP DATABASE IF EXISTS " + db);
    Run(id_, "CREATE DATABASE " + db);
    // Such a setting applies to sessions that start later, so it has to be in place before the
    // database is opened. The caller closes the handle and drops the database.
    Run(id_, "ALTER DATABASE " + db + " SET " + setting);
    Spec s = spec_;
    s.database = db;
    return OpenId(s);
  }
};

TEST_F(PostgresTest, OpenAndTestWithRightAndWrongPassword) {
  auto t = m_.Test(ctx_, spec_);
  ASSERT_TRUE(t) << t.error().message();
  // On success Test gives a text as well; rfind from position 0 checks that it starts this way.
  EXPECT_EQ(t->rfind("connected (", 0), 0u);
  Spec bad = spec_;
  bad.password = "wrong";
  auto r = m_.Open(ctx_, bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("password authentication failed"), std::string::npos) << r.error().message();
  // A user name that looks like URL syntax reaches the server as it is.
  bad.user = "x@y:z/?";
  r = m_.Open(ctx_, bad);
  ASSERT_FALSE(r);
  // The server quotes the role name it was given, so the whole name in the message shows that no
  // part was taken for a host, a port or a path.
  EXPECT_NE(r.error().message().find("\"x@y:z/?\""), std::string::npos) << r.error().message();
}

TEST_F(PostgresTest, CatalogueAndDescribe) {
  Run(id_, "CREATE TABLE qt.items (id bigint PRIMARY KEY, name varchar(20) NOT NULL DEFAULT 'n', price numeric(12,2))");
  Run(id_, "CREATE VIEW qt.v AS SELECT 1");
  Run(id_, "INSERT INTO qt.items VALUES (1, 'a', 1.50), (2, 'b', NULL)");
  auto dbs = m_.Databases(ctx_, id_);
  ASSERT_TRUE(dbs);
  bool has_postgres = false;
  // The postgres database is made when a server is set up, so it can be expected next to whatever
  // else the server holds.
  for (auto& d : *dbs) has_postgres |= d.name == "postgres";
  EXPECT_TRUE(has_postgres);
  auto schemas = m_.Schemas(ctx_, id_);
  ASSERT_TRUE(schemas);
  std::vector<std::string> names;
  for (auto& s : *schemas) names.push_back(s.name);
  EXPECT_NE(std::find(names.begin(), names.end(), Scratch()), names.end());
  // The toast schemas that PostgreSQL keeps for temporary tables begin this way and are left out.
  for (auto& n : names) EXPECT_NE(n.rfind("pg_toast_", 0), 0u) << n;
  // For this engine the argument is a schema, where the MySQL tests pass a database.
  auto tables = m_.Tables(ctx_, id_, Scratch());
  ASSERT_TRUE(tables);
  ASSERT_EQ(tables->size(), 1u);  // the view is not a base table
  EXPECT_EQ((*tables)[0].name, "items");
  // The database stays empty and the scratch name goes in the schema's place.
  auto d = m_.DescribeTable(ctx_, id_, "", Scratch(), "items");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->schema, Scratch());
  EXPECT_EQ(d->row_count, 2);
  ASSERT_EQ(d->columns.size(), 3u);
  EXPECT_EQ(d->columns[0].position, 1);
  EXPECT_TRUE(d->columns[0].is_primary);
  // The type has its full standard name here, not the varchar it was created with.
  EXPECT_EQ(d->columns[1].type, "character varying");
  EXPECT_FALSE(d->columns[1].nullable);
  // PostgreSQL gives a default back as an expression with its cast, not as the bare text.
  EXPECT_EQ(d->columns[1].default_value, "'n'::character varying");
  EXPECT_FALSE(d->columns[2].is_primary);
  // An empty schema means "public"; a missing table fails with the count's error.
  auto missing = m_.DescribeTable(ctx_, id_, "", "", "items");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("\"public.items\" does not exist"), std::string::npos)
      << missing.error().message();
  ASSERT_TRUE(m_.Close(id_));
}

TEST_F(PostgresTest, QueriesValuesAndTheCap) {
  auto r = Run(id_, "SELECT g AS n, g::text AS t FROM generate_series(1, 2500) g");
  // Of 2500 rows the first 1000 are kept, the count covers them all, and truncated says that the
  // two differ.
  EXPECT_EQ(r.rows.size(), 1000u);
  EXPECT_EQ(r.rows_returned, 2500);
  EXPECT_TRUE(r.truncated);
  ASSERT_EQ(r.columns.size(), 2u);
  // Column types in a result carry the server's internal names in capitals, so an int is INT4,
  // unlike the long names DescribeTable gives.
  EXPECT_EQ(r.columns[0].type, "INT4");
  EXPECT_EQ(r.columns[1].type, "TEXT");
  auto v = Run(id_,
               "SELECT 9007199254740993::bigint, 12.30::numeric, true, NULL::int, '\\x6869'::bytea, "
               "'2024-01-02 03:04:05.5+00'::timestamptz, '2024-01-02'::date, 1.5::float8, "
               "'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid");
  ASSERT_EQ(v.rows.size(), 1u);
  // The bigint is 2^53 + 1 and comes as text because a double would round it; the numeric is text
  // as well and keeps 12.30. The bytes 68 69 read as "hi", the instant ends in Z, and the date has
  // no time part.
  EXPECT_EQ(Json(v.rows[0]).dump(),
            R"(["9007199254740993","12.30",true,null,"hi","2024-01-02T03:04:05.5Z","2024-01-02",1.5,)"
            R"("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"])");
  Run(id_, "CREATE TABLE qt.m (a int)");
  EXPECT_EQ(Run(id_, "INSERT INTO qt.m SELECT generate_series(1,3)").message, "3 row(s) inserted");
  // A statement that reports no row count answers with a plain OK.
  EXPECT_EQ(Run(id_, "CREATE INDEX ON qt.m (a)").message, "OK");
  // The table holds 1, 2 and 3, so a > 1 removes two.
  EXPECT_EQ(Run(id_, "delete from qt.m where a > 1").message, "2 row(s) deleted");
  // One statement per call: a second statement is refused by the extended protocol.
  auto two = m_.Query(ctx_, id_, "SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  EXPECT_NE(two.error().message().find("cannot insert multiple commands"), std::string::npos)
      << two.error().message();
}

TEST_F(PostgresTest, StatementCancelledAtTheDeadline) {
  // The short limit applies to this handle; id_ looks at the server from outside once both
  // statements have been stopped.
  std::string id = OpenId(With({{"queryTimeoutSecs", "1"}}));
  auto start = std::chrono::steady_clock::now();
  auto r = m_.Query(ctx_, id, "SELECT pg_sleep(30)");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // Well under the 30 seconds of the sleep, so the answer came from the limit.
  EXPECT_LT(took, std::chrono::seconds(4));
  // An UPDATE returns no rows, so this checks the deadline for the other kind of statement.
  // pg_sleep stands in the WHERE clause and holds up the first row looked at.
  auto e = m_.Query(ctx_, id, "UPDATE pg_class SET relname = relname WHERE pg_sleep(30) IS NULL");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Is(base::kDeadlineExceeded)) << e.error().message();
  // The server stopped it: no statement of ours is still running.
  auto active = Run(id_, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%' AND state = 'active'");
  // An idle session still shows its last statement in pg_stat_activity, hence the test for the
  // active state. The counting query begins with other words and does not match itself.
  EXPECT_EQ(active.rows[0][0], Json(0));
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

// The read-only road runs in a READ ONLY transaction: writes fail however the text begins.
TEST_F(PostgresTest, ReadOnlyRoad) {
  Run(id_, "CREATE TABLE qt.t (a int)");
  Run(id_, "CREATE SEQUENCE qt.s");
  Run(id_, "INSERT INTO qt.t VALUES (1)");
  // Each of these begins with a reading word: a DELETE inside WITH, a sequence step, row locks
  // taken by FOR UPDATE, and a second statement after a semicolon.
  for (const char* sql : {"WITH d AS (DELETE FROM qt.t RETURNING 1) SELECT count(*) FROM d", "SELECT nextval('qt.s')",
                          "SELECT * FROM qt.t FOR UPDATE", "SELECT 1; DELETE FROM qt.t"}) {
    EXPECT_FALSE(m_.QueryReadOnly(ctx_, id_, S(sql))) << sql;
  }
  EXPECT_EQ(Run(id_, "SELECT count(*)::int FROM qt.t").rows[0][0], Json(1));
  EXPECT_EQ(Run(id_, "SELECT last_value::int FROM qt.s").rows[0][0], Json(1));
  // A new sequence has last_value 1, and the first nextval leaves it at 1 and merely sets
  // is_called. This flag is therefore what shows that the sequence did not move.
  EXPECT_EQ(Run(id_, "SELECT is_called FROM qt.s").rows[0][0], Json(false));
  auto read = m_.QueryReadOnly(ctx_, id_, S("SELECT a FROM qt.t"));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->rows.size(), 1u);
}

TEST_F(PostgresTest, CellEdits) {
  Run(id_,
      "CREATE TABLE qt.lines (order_id bigint, line int, qty int, price numeric(30,10), note text, "
      "PRIMARY KEY (order_id, line))");
  // The two large keys are 2^53 + 1. A double would turn them into 9007199254740992, which matches
  // no row here.
  Run(id_,
      "INSERT INTO qt.lines VALUES (9007199254740993, 1, 1, 1.5, 'a'), (9007199254740993, 2, 2, 2, 'b'), "
      "(5, 1, 3, 3, 'c')");
  // A decimal keeps every digit.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, "", Scratch(), "lines", KeyValue{"note", "text", "c"},
                            KeyValue{"price", "numeric", "12345678901234567890.1234567891"}));
  EXPECT_EQ(Run(id_, "SELECT price::text FROM qt.lines WHERE note = 'c'").rows[0][0],
            Json("12345678901234567890.1234567891"));
  // A key beyond 2^53 read back as text addresses its own rows; two rows match: refused.
  auto key = Run(id_, "SELECT order_id FROM qt.lines WHERE note = 'a'").rows[0][0];
  EXPECT_EQ(key, Json("9007199254740993"));
  // The key goes back exactly as it was read, as a text. The refusal counts two rows, which shows
  // that it matched both without losing its last digit.
  auto st = m_.UpdateCell(ctx_, id_, "", Scratch(), "lines", KeyValue{"order_id", "bigint", key},
                          KeyValue{"qty", "integer", 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key column order_id matches 2 rows; nothing was changed");
  // The rows in the order a, b, c still hold their first quantities, so no 0 was written.
  EXPECT_EQ(Json(Run(id_, "SELECT qty FROM qt.lines ORDER BY note").rows).dump(), "[[1],[2],[3]]");
  // The fraction is cut off, not rounded: 12.9 is stored as 12, while PostgreSQL's own cast from
  // numeric would give 13.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, "", Scratch(), "lines", KeyValue{"note", "text", "b"},
                            KeyValue{"qty", "integer", 12.9}));
  EXPECT_EQ(Run(id_, "SELECT qty FROM qt.lines WHERE note = 'b'").rows[0][0], Json(12));
  auto gone = m_.UpdateCell(ctx_, id_, "", Scratch(), "lines", KeyValue{"note", "text", "zz"},
                            KeyValue{"qty", "integer", 1});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(kRowNotFound));
  // An empty schema addresses "public".
  Run(id_, "CREATE TABLE IF NOT EXISTS public.qt_pub (id int PRIMARY KEY, v text)");
  // This table lives outside the scratch schema and may be left from an interrupted run, so it is
  // emptied here and dropped at the end of the test.
  Run(id_, "DELETE FROM public.qt_pub");
  Run(id_, "INSERT INTO public.qt_pub VALUES (1, 'x')");
  ASSERT_TRUE(m_.UpdateCell(ctx_, id_, "", "", "qt_pub", KeyValue{"id", "integer", 1}, KeyValue{"v", "text", "y"}));
  EXPECT_EQ(Run(id_, "SELECT v FROM public.qt_pub").rows[0][0], Json("y"));
  auto bad = m_.UpdateCell(ctx_, id_, "", Scratch(), "lines", KeyValue{"note", "text", "a"},
                           KeyValue{"qty", "integer", "many"});
  ASSERT_FALSE(bad);
  // The wording is quillo's own and names the column.
  EXPECT_EQ(bad.error().message(), "column qty: cannot convert \"many\" to an integer");
  Run(id_, "DROP TABLE public.qt_pub");
}

TEST_F(PostgresTest, CopyWithTheClientsEndFailsPromptlyAndKeepsTheConnection) {
  // The limit is 5 seconds and each COPY below must fail within 4, so a statement that merely hung
  // until its deadline would not pass.
  std::string id = OpenId(With({{"queryTimeoutSecs", "5"}}));
  Run(id, "CREATE TABLE qt.c (a int)");
  // Enough rows for COPY TO STDOUT to have a lot of data under way when it is refused.
  Run(id, "INSERT INTO qt.c SELECT generate_series(1, 100000)");
  // More calls than the pool holds connections: none of them may keep one.
  for (int i = 0; i < 6; ++i) {
    // The three forms are a table sent out, a table read in, and a query sent out; each would
    // leave the connection in copy mode if it were not ended.
    for (const char* sql : {"COPY qt.c TO STDOUT", "COPY qt.c FROM STDIN", "COPY (SELECT * FROM qt.c) TO STDOUT"}) {
      auto start = std::chrono::steady_clock::now();
      auto r = m_.Query(ctx_, id, S(sql));
      ASSERT_FALSE(r) << sql;
      EXPECT_NE(r.error().message().find("COPY FROM STDIN and COPY TO STDOUT are not supported here"), std::string::npos)
          << r.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4)) << sql;
    }
  }
  EXPECT_EQ(Run(id, "SELECT count(*) FROM qt.c").rows[0][0], Json(100000));  // nothing was copied in
  // The read-only road too.
  auto ro = m_.QueryReadOnly(ctx_, id, S("COPY qt.c TO STDOUT"));
  ASSERT_FALSE(ro);
  EXPECT_NE(ro.error().message().find("not supported here"), std::string::npos) << ro.error().message();
  // The refusals, the read-only one included, leave the handle able to run an ordinary statement.
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

TEST_F(PostgresTest, DateStyleIsPinnedWhateverTheDatabaseSets) {
  const std::string db = Scratch() + "_dmy";
  // With this setting the server would print 1 March as 01/03/2024, which reads as easily as 3
  // January.
  std::string id = OpenDatabaseWith(db, "DateStyle = 'SQL, DMY'");
  auto r = Run(id, "SELECT DATE '2024-03-01', TIMESTAMP '2024-03-01 10:20:30', current_setting('DateStyle')");
  // The last column shows the style the session really uses: its own value wins over the
  // database's.
  EXPECT_EQ(Json(r.rows).dump(), R"([["2024-03-01","2024-03-01 10:20:30","ISO, MDY"]])");
  // PostgreSQL does not drop a database that still has sessions, so the handle is closed first.
  // The drop runs through id_, which is connected to another database.
  ASSERT_TRUE(m_.Close(id));
  Run(id_, "DROP DATABASE " + db);
}

TEST_F(PostgresTest, ArgumentsWithANulAreRefusedNotCut) {
  Run(id_, "CREATE TABLE qt.n (id int PRIMARY KEY, v text)");
  Run(id_, "INSERT INTO qt.n VALUES (1, 'old')");
  // The length of 8 is given because a string built from the bare literal would end at the NUL and
  // hold just "new".
  auto st = m_.UpdateCell(ctx_, id_, "", Scratch(), "n", KeyValue{"id", "integer", 1},
                          KeyValue{"v", "text", std::string("new\0tail", 8)});
  ASSERT_FALSE(st);
  // The new value is argument 1, so it is bound ahead of the key.
  EXPECT_EQ(st.error().message(), "argument 1 holds a NUL byte, which PostgreSQL text cannot hold");
  EXPECT_EQ(Run(id_, "SELECT v FROM qt.n").rows[0][0], Json("old"));
  // The 37 characters include the NUL and the WHERE clause behind it. Cut at the NUL, the
  // statement would be an UPDATE without a condition and would change the row; complete, it looks
  // for id 2, which does not exist.
  auto q = m_.Query(ctx_, id_, S(std::string("UPDATE qt.n SET v = 'x'\0 WHERE id = 2", 37)));
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message(), "the statement holds a NUL byte");
  EXPECT_EQ(Run(id_, "SELECT v FROM qt.n").rows[0][0], Json("old"));
}

TEST_F(PostgresTest, DatesAndTimesAreStoredAsTypedWhateverTheMachinesZone) {
  Run(id_, "CREATE TABLE qt.d (id int PRIMARY KEY, day date, at timestamp, tz timestamptz, t time, tt timetz)");
  // One zone lies east of UTC and one west, so a shift in either direction would show.
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles"}) {
    testing::ScopedEnv tz("TZ", zone);
    tzset();
    // A round ends with the id changed to 3, but set() looks for id 1, so the row is made anew.
    Run(id_, "DELETE FROM qt.d");
    Run(id_, "INSERT INTO qt.d (id) VALUES (1)");
    auto set = [&](const char* column, const char* type, const char* text) {
      auto st = m_.UpdateCell(ctx_, id_, "", Scratch(), "d", KeyValue{"id", "integer", 1}, KeyValue{column, type, text});
      EXPECT_TRUE(st) << zone << " " << column << ": " << (st ? "" : st.error().message());
    };
    set("day", "date", "2024-03-01");
    set("at", "timestamp without time zone", "2024-03-01 00:30:00");
    set("tz", "timestamp with time zone", "2024-03-01T08:00:00+08:00");
    set("t", "time without time zone", "10:20:30");
    set("tt", "time with time zone", "10:20:30+05:30");
    // The zoned value is compared as seconds since the epoch, which does not depend on the
    // session's zone: 08:00 at +08:00 is midnight UTC, 1709251200. The timetz column keeps the
    // +05:30 it was typed with.
    EXPECT_EQ(Json(Run(id_, "SELECT day::text, at::text, extract(epoch FROM tz)::bigint, t::text, tt::text FROM qt.d")
                       .rows)
                  .dump(),
              R"([["2024-03-01","2024-03-01 00:30:00",1709251200,"10:20:30","10:20:30+05:30"]])")
        << zone;
    // Times and dates read back address their row.
    ASSERT_TRUE(m_.UpdateCell(ctx_, id_, "", Scratch(), "d", KeyValue{"t", "time without time zone", "10:20:30"},
                              KeyValue{"id", "integer", 2}));
    ASSERT_TRUE(m_.UpdateCell(ctx_, id_, "", Scratch(), "d", KeyValue{"day", "date", "2024-03-01"},
                              KeyValue{"id", "integer", 3}));
    // The key by time moved the id to 2 and the key by date moved it to 3.
    EXPECT_EQ(Run(id_, "SELECT id FROM qt.d").rows[0][0], Json(3));
  }
  // TZ is back to its earlier value once the loop's ScopedEnv has ended, and the C library has to
  // be told.
  tzset();
}

// psql is the oracle: a value typed into a cell is stored as psql stores the same text, on a
// database whose zone is not the machine's, and what the workbench shows pastes back unchanged.
TEST_F(PostgresTest, TypedTimestampsAreStoredAsPsqlStoresThem) {
  // The zone is set on a database of its own, so the manager's sessions and psql's both start with
  // Los Angeles and the shared one stays as it is.
  const std::string db = Scratch() + "_la";
  std::string id = OpenDatabaseWith(db, "timezone = 'America/Los_Angeles'");
  Run(id, "CREATE TABLE t (id int PRIMARY KEY, tz timestamptz, ts timestamp)");
  Run(id, "INSERT INTO t (id) VALUES (1), (2)");
  // -X skips the user's psqlrc, and -At prints bare values without header or alignment, so the
  // output can be compared as it stands.
  auto psql = [&](const std::string& sql) {
    return Cli({"psql", "-X", "-h", spec_.host, "-p", std::to_string(spec_.port), "-U", spec_.user, "-d", db, "-At", "-c", sql},
               {"PGPASSWORD=" + spec_.password});
  };
  const char* typed[] = {
      "2024-01-01T00:00:00Z",          // a zero offset must reach the server
      "2024-01-01T00:00:00+00:00",
      "2024-03-10 03:30:00-07",        // as psql prints it
      "2024-02-29T12:34:56",           // no zone: the database's
      "2024-03-10 02:30:00",           // a wall time Los Angeles skips
      "0001-01-01 00:00:00-07:52:58",  // local mean time, an offset with seconds
  };
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles"}) {
    testing::ScopedEnv tz("TZ", zone);
    tzset();
    for (const char* text : typed) {
      // Each text goes into both kinds of column. PostgreSQL ignores an offset typed into a
      // timestamp without time zone, so there the wall time has to survive as written.
      for (const char* column : {"tz", "ts"}) {
        const std::string type = std::string(column) == "tz" ? "timestamp with time zone" : "timestamp without time zone";
        auto st = m_.UpdateCell(ctx_, id, "", "", "t", KeyValue{"id", "integer", 1}, KeyValue{column, type, text});
        ASSERT_TRUE(st) << text << ": " << st.error().message();
        // UPDATE 1 is psql's report of one row changed; it shows that psql took the text too, so
        // that row 2 is not left from the previous round.
        ASSERT_EQ(psql(std::string("UPDATE t SET ") + column + " = '" + text + "' WHERE id = 2"), "UPDATE 1");
        // Row 1 came through the manager and row 2 through psql; ordering by id puts them in that
        // order on one line.
        const std::string both = psql(std::string("SELECT string_agg(") + column + "::text, '|' ORDER BY id) FROM t");
        const std::string stored = both.substr(0, both.find('|'));
        // Both halves must equal the first, so the two rows hold the same value.
        EXPECT_EQ(both, stored + "|" + stored) << zone << " " << column << " " << text;
        // The shown value, typed back, leaves the stored one as it is.
        Json shown = Run(id, std::string("SELECT ") + column + " FROM t WHERE id = 1").rows[0][0];
        ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "t", KeyValue{"id", "integer", 1}, KeyValue{column, type, shown}));
        // psql reads the row again, so the comparison is with what is stored and not with what the
        // manager shows.
        EXPECT_EQ(psql(std::string("SELECT ") + column + " FROM t WHERE id = 1"), stored) << zone << " " << shown;
      }
    }
  }
  tzset();
  // Offsets keep their seconds on the way to the page.
  Run(id, "UPDATE t SET tz = '0001-01-01 00:00:00-07:52:58' WHERE id = 1");
  EXPECT_EQ(psql("SELECT tz FROM t WHERE id = 1"), "0001-01-01 00:00:00-07:52:58");
  // Before standard time Los Angeles was 7:52:58 behind UTC. An offset cut to minutes would shift
  // the instant by 58 seconds.
  EXPECT_EQ(Run(id, "SELECT tz FROM t WHERE id = 1").rows[0][0], Json("0001-01-01T00:00:00-07:52:58"));
  ASSERT_TRUE(m_.Close(id));
  Run(id_, "DROP DATABASE " + db);
}

TEST_F(PostgresTest, ConnectionLimitCountsEveryKind) {
  std::vector<std::string> ids = {id_};
  // With the handle the fixture opened these seven make eight, which is the limit.
  for (int i = 0; i < 7; ++i) ids.push_back(OpenId(spec_));
  auto ninth = m_.Open(ctx_, spec_);
  ASSERT_FALSE(ninth);
  EXPECT_TRUE(ninth.error().Is(kTooManyConnections));
  // Testing a connection works at the limit, so it does not need a place among the open handles.
  EXPECT_TRUE(m_.Test(ctx_, spec_));
  // Closing one handle frees its place at once, and the next Open succeeds.
  ASSERT_TRUE(m_.Close(ids.back()));
  EXPECT_TRUE(m_.Open(ctx_, spec_));
}

}  // namespace
}  // namespace quillo::dbconn
