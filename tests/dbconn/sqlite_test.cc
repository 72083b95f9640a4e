// The manager and the statement operations end to end on SQLite files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>

#include "db_test.h"
#include "testing/scoped_env.h"

namespace quillo::dbconn {
namespace {

namespace fs = std::filesystem;
using base::Context;
using base::Json;

// Gives each test its own directory under /tmp, so files made by one test are not seen by another
// and may reuse plain names. A typical test turns a file name into a Spec with FileSpec, opens it
// through the manager, then sends statements by the returned id.
class SqliteTest : public DbTest {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X's in place, so the template must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quillo-sqlite-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Runs while handles the test did not close may still be open; POSIX lets an open file be
  // unlinked, so the directory goes either way.
  void TearDown() override { fs::remove_all(dir_); }

  // Builds a spec and touches no file. Two specs with the same name reach the same database, which
  // the lock and read-only tests use to open it twice with different options.
  Spec FileSpec(const std::string& name, std::map<std::string, std::string> options = {}) {
    Spec s;
    s.kind = "sqlite";
    s.database = dir_ + "/" + name;
    s.options = std::move(options);
    return s;
  }

  // The path made by SetUp, without a trailing slash, so callers add "/" before a file name.
  std::string dir_;
};

TEST_F(SqliteTest, CatalogueAndDescribe) {
  std::string id = OpenId(FileSpec("cat.db"));
  Run(id, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT 'x', price DECIMAL(10,2))");
  // SQLite's own tables begin with "sqlite_", and in a LIKE pattern an unescaped underscore
  // matches any character. A filter written as 'sqlite_%' would therefore hide this user table
  // too.
  Run(id, "CREATE TABLE sqliteX (a)");
  Run(id, "INSERT INTO items (name, price) VALUES ('a', 1.5), ('b', 2)");
  auto dbs = m_.Databases(ctx_, id);
  ASSERT_TRUE(dbs);
  ASSERT_EQ(dbs->size(), 1u);
  EXPECT_EQ((*dbs)[0].name, "main");
  auto schemas = m_.Schemas(ctx_, id);
  // SQLite has no schemas here: the call must succeed with an empty list, not fail.
  ASSERT_TRUE(schemas);
  EXPECT_TRUE(schemas->empty());
  // AUTOINCREMENT-free tables still leave no sqlite_ table; make one that does.
  Run(id, "CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT)");
  // The database argument has no effect for SQLite; a name that does not exist still lists the
  // tables of the open file.
  auto tables = m_.Tables(ctx_, id, "ignored");
  ASSERT_TRUE(tables);
  std::vector<std::string> names;
  for (auto& t : *tables) names.push_back(t.name);
  // The names come sorted, not in creation order (seq was made last). The sqlite_sequence table
  // that AUTOINCREMENT brings along must be absent.
  EXPECT_EQ(names, (std::vector<std::string>{"items", "seq", "sqliteX"}));

  auto d = m_.DescribeTable(ctx_, id, "", "", "items");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->row_count, 2);
  ASSERT_EQ(d->columns.size(), 3u);
  EXPECT_EQ(d->columns[0].name, "id");
  // Positions count from 0, so the last of the three columns has position 2.
  EXPECT_EQ(d->columns[0].position, 0);
  EXPECT_TRUE(d->columns[0].is_primary);
  EXPECT_EQ(d->columns[1].type, "TEXT");
  EXPECT_FALSE(d->columns[1].nullable);
  // The default is the SQL text of the expression, quotes included, not the value it yields.
  EXPECT_EQ(d->columns[1].default_value, "'x'");
  EXPECT_TRUE(d->columns[2].nullable);
  EXPECT_EQ(d->columns[2].position, 2);

  // An unknown table must be an error; an empty description would look like a table without
  // columns.
  auto missing = m_.DescribeTable(ctx_, id, "", "", "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such table"), std::string::npos);
}

TEST_F(SqliteTest, QueryCapAndMessages) {
  std::string id = OpenId(FileSpec("q.db"));
  Run(id, "CREATE TABLE n (v INTEGER)");
  // The recursion starts at 1 and adds a row while x < 1001, so n holds 1 to 1001: one row more
  // than the cap of 1000.
  Run(id,
      "INSERT INTO n WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 1001) SELECT x FROM c");
  // Exactly 1000 rows fill the cap without passing it, so the result must not be marked as
  // truncated.
  auto exact = Run(id, "SELECT v FROM n WHERE v <= 1000 ORDER BY v");
  EXPECT_EQ(exact.rows.size(), 1000u);
  EXPECT_EQ(exact.rows_returned, 1000);
  EXPECT_FALSE(exact.truncated);
  // With 1001 rows the result keeps 1000, yet rows_returned says 1001; that extra row is what sets
  // truncated.
  auto over = Run(id, "select v from n order by v");
  EXPECT_EQ(over.rows.size(), 1000u);
  EXPECT_EQ(over.rows_returned, 1001);
  EXPECT_TRUE(over.truncated);
  // The kept rows are the first ones in the query's order, so index 999 holds the value 1000.
  EXPECT_EQ(over.rows[999][0], Json(1000));
  ASSERT_EQ(over.columns.size(), 1u);
  EXPECT_EQ(over.columns[0].name, "v");
  EXPECT_EQ(over.columns[0].type, "INTEGER");

  struct Case {
    const char* sql;
    std::int64_t affected;
    const char* message;
  };
  // The cases run in order on one table and build on each other. Three rows go in and two are
  // updated; REPLACE then adds a fourth, because m has no unique key it could conflict with, so
  // DELETE counts 4. The message follows the statement's verb, and REPLACE gets the general
  // wording.
  const Case cases[] = {
      {"CREATE TABLE m (a INTEGER, b TEXT)", 0, "OK"},
      {"INSERT INTO m VALUES (1,'x'),(2,'y'),(3,'z')", 3, "3 row(s) inserted"},
      {"UPDATE m SET b = 'w' WHERE a < 3", 2, "2 row(s) affected"},
      {"REPLACE INTO m VALUES (1,'r')", 1, "OK, 1 row(s) affected"},
      {"DELETE FROM m", 4, "4 row(s) deleted"},
  };
  for (const auto& c : cases) {
    auto r = Run(id, c.sql);
    EXPECT_EQ(r.affected, c.affected) << c.sql;
    EXPECT_EQ(r.message, c.message) << c.sql;
    // A statement that yields no rows has no columns either, which tells it apart from a SELECT
    // with an empty result.
    EXPECT_TRUE(r.columns.empty());
  }
  auto bad = m_.Query(ctx_, id, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos);
}

TEST_F(SqliteTest, ValuesAsThePageSeesThem) {
  std::string id = OpenId(FileSpec("v.db"));
  Run(id, "CREATE TABLE t (i INTEGER, big INTEGER, f REAL, s TEXT, b BLOB, n TEXT, d DATETIME)");
  // 9007199254740993 is 2^53 + 1, the first whole number a double cannot hold, and x'6869' is the
  // bytes of "hi".
  Run(id, "INSERT INTO t VALUES (7, 9007199254740993, 1.25, 'héllo', x'6869', NULL, '2024-01-02 03:04:05')");
  auto r = Run(id, "SELECT * FROM t");
  ASSERT_EQ(r.rows.size(), 1u);
  // An integer beyond the exact range of a double travels as a string so that its last digit
  // survives in JavaScript, while 7 stays a number. The blob appears as its text, and NULL as
  // null.
  EXPECT_EQ(Json(r.rows[0]).dump(), R"([7,"9007199254740993",1.25,"héllo","hi",null,"2024-01-02 03:04:05"])");
}

TEST_F(SqliteTest, UpdateCellErrorsInOrder) {
  std::string id = OpenId(FileSpec("u.db"));
  Run(id, "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER)");
  Run(id, "INSERT INTO t VALUES (1, 10)");
  KeyValue key{"id", "integer", 1};
  KeyValue set{"n", "integer", 5};
  struct Case {
    std::string id, table;
    KeyValue key, set;
    std::string want;
  };
  // Each case spoils one input and leaves the others valid, so the expected text can come from
  // that input alone. A conversion error names its column, and says "key column" when the key is
  // at fault. Key 99 converts well but matches no row, which is an error and not a silent success.
  const Case cases[] = {
      {"missing", "t", key, set, "database connection not found"},
      {id, "", key, set, "table, key column and set column are required"},
      {id, "t", KeyValue{"", "integer", 1}, set, "table, key column and set column are required"},
      {id, "t", key, KeyValue{"", "integer", 1}, "table, key column and set column are required"},
      {id, "t", KeyValue{"id", "integer", nullptr}, set, "key value is NULL; the row cannot be addressed"},
      {id, "t", KeyValue{"id", "integer", "x1"}, set, "key column id: cannot convert \"x1\" to an integer"},
      {id, "t", key, KeyValue{"n", "integer", "abc"}, "column n: cannot convert \"abc\" to an integer"},
      {id, "t", key, KeyValue{"nope", "text", "v"}, "no such column: nope"},
      {id, "t", KeyValue{"id", "integer", 99}, set, "row not found (it may have been deleted)"},
  };
  for (const auto& c : cases) {
    auto st = m_.UpdateCell(ctx_, c.id, "", "", c.table, c.key, c.set);
    ASSERT_FALSE(st) << c.want;
    EXPECT_EQ(st.error().message(), c.want);
  }
  // Values are converted by the column type sent along: the blanks around " 1 " are dropped, and
  // 12.9 loses its fraction and is stored as 12.
  auto ok = m_.UpdateCell(ctx_, id, "", "", "t", KeyValue{"id", "integer", " 1 "}, KeyValue{"n", "integer", 12.9});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Run(id, "SELECT n FROM t").rows[0][0], Json(12));
}

TEST_F(SqliteTest, UpdateCellChangesOneRowOrNothing) {
  std::string id = OpenId(FileSpec("c.db"));
  // The primary key is the pair, so order_id alone is not unique: 1 appears in two rows, 2 in one.
  Run(id, "CREATE TABLE lines (order_id INTEGER, line INTEGER, qty INTEGER, PRIMARY KEY (order_id, line))");
  Run(id, "INSERT INTO lines VALUES (1, 1, 5), (1, 2, 6), (2, 1, 7)");
  // The first column of a composite key matches two rows: refused, nothing changed.
  auto st = m_.UpdateCell(ctx_, id, "", "", "lines", KeyValue{"order_id", "integer", 1},
                          KeyValue{"qty", "integer", 0});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "key column order_id matches 2 rows; nothing was changed");
  // The error alone does not prove that the rows were spared; reading them back does.
  auto r = Run(id, "SELECT qty FROM lines ORDER BY order_id, line");
  EXPECT_EQ(Json(r.rows).dump(), "[[5],[6],[7]]");
  // What counts is how many rows the key value matches, not whether the column is a whole key:
  // order_id 2 matches one row, so the edit goes through.
  ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "lines", KeyValue{"order_id", "integer", 2},
                            KeyValue{"qty", "integer", 70}));
  EXPECT_EQ(Json(Run(id, "SELECT qty FROM lines ORDER BY order_id, line").rows).dump(), "[[5],[6],[70]]");
  // The connection is usable afterwards (no transaction left open).
  EXPECT_EQ(Run(id, "INSERT INTO lines VALUES (3, 1, 1)").affected, 1);
}

TEST_F(SqliteTest, CountsAreTheStatementsOwnRowsNotTriggersOrCascades) {
  std::string id = OpenId(FileSpec("trig.db"));
  Run(id, "CREATE TABLE parent (id INTEGER PRIMARY KEY, v TEXT)");
  // The cascade works only on a connection with foreign keys switched on, which SQLite leaves off
  // by default; the empty child table further down shows that it ran.
  Run(id, "CREATE TABLE child (id INTEGER PRIMARY KEY, parent_id INTEGER REFERENCES parent(id) ON DELETE CASCADE)");
  Run(id, "CREATE TABLE audit (what TEXT)");
  Run(id, "CREATE TRIGGER parent_ins AFTER INSERT ON parent BEGIN INSERT INTO audit VALUES ('ins'); END");
  Run(id, "CREATE TRIGGER parent_upd AFTER UPDATE ON parent BEGIN INSERT INTO audit VALUES ('upd'); END");
  // The trigger writes a row to audit as well. A count that included it would say 2.
  EXPECT_EQ(Run(id, "INSERT INTO parent VALUES (1, 'a')").message, "1 row(s) inserted");
  Run(id, "INSERT INTO parent VALUES (2, 'b')");
  EXPECT_EQ(Run(id, "INSERT INTO child VALUES (1, 1), (2, 1), (3, 1)").affected, 3);
  // A table with a trigger can be edited.
  auto edit = m_.UpdateCell(ctx_, id, "", "", "parent", KeyValue{"id", "integer", 1}, KeyValue{"v", "text", "z"});
  // The update trigger inserts one row for this edit. Were it counted, a one-row edit would look
  // like two matched rows and be refused.
  ASSERT_TRUE(edit) << edit.error().message();
  EXPECT_EQ(Run(id, "SELECT v FROM parent WHERE id = 1").rows[0][0], Json("z"));
  // Three child rows go with the parent through the cascade, and the count still covers only the
  // one parent.
  EXPECT_EQ(Run(id, "DELETE FROM parent WHERE id = 1").message, "1 row(s) deleted");
  EXPECT_EQ(Run(id, "SELECT COUNT(*) FROM child").rows[0][0], Json(0));  // the cascade ran
  // A statement that changes nothing reports nothing, whatever the one before changed.
  EXPECT_EQ(Run(id, "CREATE TABLE other (a)").message, "OK");
}

TEST_F(SqliteTest, DatesTypedWithoutAZoneAreStoredAsTyped) {
  std::string id = OpenId(FileSpec("dates.db"));
  Run(id, "CREATE TABLE d (id INTEGER PRIMARY KEY, day DATE, at DATETIME)");
  // One zone lies east of UTC and one west, so a detour through UTC shows in either direction.
  // Midnight of 2024-03-01 in Shanghai is still 2024-02-29 in UTC, and 23:30 in Los Angeles is
  // already the next day there.
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles"}) {
    testing::ScopedEnv tz("TZ", zone);
    // The C library keeps its own copy of the zone; changing TZ takes effect for sure only after
    // tzset.
    tzset();
    // The last edit of a round changes the row's id to 2. Left in place, that row would add a
    // second line to the next round's results and share its day with the new one.
    Run(id, "DELETE FROM d");
    Run(id, "INSERT INTO d VALUES (1, NULL, NULL)");
    ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "d", KeyValue{"id", "integer", 1}, KeyValue{"day", "date", "2024-03-01"}));
    ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "d", KeyValue{"id", "integer", 1},
                              KeyValue{"at", "datetime", "2024-03-01 23:30:00"}));
    // The cast drops the declared DATE and DATETIME types, so the result is the stored text itself
    // and not a date formatted on the way out.
    EXPECT_EQ(Json(Run(id, "SELECT CAST(day AS TEXT), CAST(at AS TEXT) FROM d").rows).dump(),
              R"([["2024-03-01","2024-03-01 23:30:00"]])")
        << zone;
    // A value typed with a zone keeps it.
    ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "d", KeyValue{"id", "integer", 1},
                              KeyValue{"at", "datetime", "2024-03-01T23:30:00+08:00"}));
    EXPECT_EQ(Run(id, "SELECT CAST(at AS TEXT) FROM d").rows[0][0], Json("2024-03-01T23:30:00+08:00")) << zone;
    // A date read back and used as the key finds its row.
    ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "d", KeyValue{"day", "date", "2024-03-01"}, KeyValue{"id", "integer", 2}));
  }
  // Run after the loop, when the last ScopedEnv is out of scope, so that later tests do not keep
  // the zone set here.
  tzset();
}

// SQLite keeps a date as the text it was given: the workbench shows that text, and an edit
// that only changes digits keeps its form, so the sqlite3 client still finds the row by it.
TEST_F(SqliteTest, DateCellsShowAndKeepTheirStoredText) {
  const std::string file = dir_ + "/texts.db";
  // Reads and writes the file through the command line client, a second witness that shares none
  // of the manager's date handling.
  auto sqlite3 = [&](const std::string& sql) { return Cli({"sqlite3", file, sql}); };
  // The cells use different layouts on purpose: a fraction, a "T" with an offset, a "Z", and a
  // plain integer in a TIMESTAMP column.
  ASSERT_EQ(sqlite3("CREATE TABLE d (id INTEGER PRIMARY KEY, day DATE, at DATETIME, ts TIMESTAMP);"
                    "INSERT INTO d VALUES (1, '2024-02-29', '2024-02-29 12:34:56.100', '2024-02-29T12:34:56+00:00'),"
                    "(2, '2024-03-01', '2024-03-01T00:00:00Z', 1709251200)"),
            "");
  std::string id = OpenId(FileSpec("texts.db"));
  // Every cell returns in the form it was stored, and the integer stays a JSON number instead of
  // turning into a date.
  EXPECT_EQ(Json(Run(id, "SELECT day, at, ts FROM d ORDER BY id").rows).dump(),
            R"([["2024-02-29","2024-02-29 12:34:56.100","2024-02-29T12:34:56+00:00"],)"
            R"(["2024-03-01","2024-03-01T00:00:00Z",1709251200]])");
  for (const char* zone : {"Asia/Shanghai", "America/Los_Angeles"}) {
    testing::ScopedEnv tz("TZ", zone);
    tzset();
    // Each text keeps the layout of row 1's stored cell and differs only in digits. A rewrite that
    // dropped ".100" or turned "+00:00" into "Z" would break the text comparison below.
    const std::pair<const char*, const char*> edits[] = {
        {"day", "2024-02-28"}, {"at", "2024-02-29 12:34:57.100"}, {"ts", "2024-02-29T12:34:57+00:00"}};
    for (const auto& [column, text] : edits) {
      const std::string type = std::string(column) == "day" ? "DATE" : std::string(column) == "at" ? "DATETIME" : "TIMESTAMP";
      ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "d", KeyValue{"id", "INTEGER", 1}, KeyValue{column, type, text}));
      EXPECT_EQ(sqlite3(std::string("SELECT id FROM d WHERE ") + column + " = '" + text + "'"), "1") << zone << " " << column;
    }
    // A stored date read back addresses its row as the key.
    ASSERT_TRUE(m_.UpdateCell(ctx_, id, "", "", "d", KeyValue{"at", "DATETIME", "2024-03-01T00:00:00Z"},
                              KeyValue{"day", "DATE", "2024-03-02"}));
    EXPECT_EQ(sqlite3("SELECT day FROM d WHERE id = 2"), "2024-03-02") << zone;
    // Puts the day back so that the edit in the next zone is again a real change.
    Run(id, "UPDATE d SET day = '2024-02-29' WHERE id = 1");
  }
  tzset();
}

TEST_F(SqliteTest, WaitingForAnotherConnectionsLockEndsAtTheTimeOut) {
  std::string holder = OpenId(FileSpec("lock.db"));
  Run(holder, "CREATE TABLE t (a)");
  Run(holder, "BEGIN IMMEDIATE");  // its one pooled connection keeps the write lock
  // A second handle on the same file with a limit of one second; it has to wait for the lock that
  // the first one holds.
  std::string id = OpenId(FileSpec("lock.db", {{"queryTimeoutSecs", "1"}}));
  auto start = std::chrono::steady_clock::now();
  auto r = m_.Query(ctx_, id, "INSERT INTO t VALUES (1)");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  // Running out of time on a lock must carry the same error as any other time-out, not SQLite's
  // own "database is locked".
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  // The limit is 1 second; the rest is slack for a busy machine, yet too little for a wait that
  // ignores the option.
  EXPECT_LT(took, std::chrono::milliseconds(3500));
  Run(holder, "COMMIT");
  // With the lock released, the handle that timed out can write, so the failure did not spoil it.
  EXPECT_EQ(Run(id, "INSERT INTO t VALUES (1)").affected, 1);
}

TEST_F(SqliteTest, ReadOnlyOnlyWithExactTrue) {
  std::string id = OpenId(FileSpec("ro.db"));
  Run(id, "CREATE TABLE t (a)");
  // The file and its table stay on disk, which the read-only open needs because it can create
  // neither.
  ASSERT_TRUE(m_.Close(id));
  std::string ro = OpenId(FileSpec("ro.db", {{"readOnly", "true"}}));
  auto w = m_.Query(ctx_, ro, "INSERT INTO t VALUES (1)");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("readonly"), std::string::npos);
  // "TRUE" is not the exact value, so this handle is writable and the insert below succeeds.
  std::string rw = OpenId(FileSpec("ro.db", {{"readOnly", "TRUE"}}));
  EXPECT_EQ(Run(rw, "INSERT INTO t VALUES (1)").affected, 1);
  // Read-only does not create a missing file.
  auto none = m_.Open(ctx_, FileSpec("absent.db", {{"readOnly", "true"}}));
  EXPECT_FALSE(none);
}

// SQLite prepares one statement and hands back the rest of the text: the rest must be refused,
// not dropped, on every road.
TEST_F(SqliteTest, SeveralStatementsAreRefused) {
  std::string id = OpenId(FileSpec("multi.db"));
  Run(id, "CREATE TABLE t (a INTEGER)");
  Run(id, "INSERT INTO t VALUES (1), (2)");
  // The write stands in either half, so neither running the first statement nor running the rest
  // goes unnoticed. "not even sql" shows that the rest is refused without having to be valid, and
  // in the last text the semicolon inside the comment does not end the statement; the one after it
  // does.
  for (const char* sql : {"SELECT 1; DELETE FROM t", "DELETE FROM t; SELECT 1", "SELECT 1;DELETE FROM t;",
                          "INSERT INTO t VALUES (3); INSERT INTO t VALUES (4)", "SELECT 1; not even sql",
                          "SELECT 1 /* ; */ ; -- one\n DELETE FROM t"}) {
    for (bool read_only : {false, true}) {
      auto r = read_only ? m_.QueryReadOnly(ctx_, id, sql) : m_.Query(ctx_, id, sql);
      ASSERT_FALSE(r) << sql;
      EXPECT_NE(r.error().message().find("several statements"), std::string::npos) << sql << ": " << r.error().message();
    }
  }
  // Two rows remain although several texts start with a DELETE or an INSERT: the refusal comes
  // before the first statement runs.
  EXPECT_EQ(Run(id, "SELECT count(*) FROM t").rows[0][0], Json(2)) << "nothing of a refused text ran";
  // A statement followed only by blanks and comments is one statement.
  for (const char* sql : {"SELECT count(*) FROM t;", "SELECT count(*) FROM t;  \n", "SELECT count(*) FROM t; -- done",
                          "SELECT count(*) FROM t /* a */; /* b */"}) {
    auto r = m_.Query(ctx_, id, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
    EXPECT_EQ(r->rows[0][0], Json(2)) << sql;
  }
}

// query_only stops changes of rows but lets other writes by; the read-only road runs only what
// SQLite itself calls read-only.
TEST_F(SqliteTest, ReadOnlyRoadRefusesEveryWritingStatement) {
  std::string id = OpenId(FileSpec("road.db"));
  Run(id, "CREATE TABLE t (a INTEGER)");
  Run(id, "INSERT INTO t VALUES (1)");
  for (const char* sql : {"PRAGMA journal_mode=DELETE", "PRAGMA user_version=5", "PRAGMA application_id=7",
                          "PRAGMA wal_checkpoint(TRUNCATE)", "PRAGMA incremental_vacuum",
                          "WITH d AS (SELECT 1) DELETE FROM t", "SELECT 1 FROM t WHERE 0; DELETE FROM t"}) {
    auto r = m_.QueryReadOnly(ctx_, id, sql);
    EXPECT_FALSE(r) << sql << " ran read-only";
  }
  auto why = m_.QueryReadOnly(ctx_, id, "PRAGMA journal_mode=DELETE");
  ASSERT_FALSE(why);
  EXPECT_NE(why.error().message().find("does not run read-only"), std::string::npos) << why.error().message();
  // The mode is still WAL, so the refused switch to DELETE left no trace. The two zeros below are
  // SQLite's defaults, where 5 and 7 were tried.
  EXPECT_EQ(Run(id, "PRAGMA journal_mode").rows[0][0], Json("wal"));
  EXPECT_EQ(Run(id, "PRAGMA user_version").rows[0][0], Json(0));
  EXPECT_EQ(Run(id, "PRAGMA application_id").rows[0][0], Json(0));
  EXPECT_EQ(Run(id, "SELECT count(*) FROM t").rows[0][0], Json(1));
  for (const char* sql : {"SELECT count(*) FROM t", "PRAGMA table_info(t)", "PRAGMA user_version", "VALUES (1)",
                          "WITH c AS (SELECT a FROM t) SELECT * FROM c"}) {
    auto r = m_.QueryReadOnly(ctx_, id, sql);
    EXPECT_TRUE(r) << sql << ": " << r.error().message();
  }
  // The connection left the read-only state: the workbench road still writes.
  EXPECT_EQ(Run(id, "INSERT INTO t VALUES (2)").affected, 1);
}

TEST_F(SqliteTest, StatementTimeOutInterrupts) {
  std::string id = OpenId(FileSpec("slow.db", {{"queryTimeoutSecs", "1"}}));
  auto start = std::chrono::steady_clock::now();
  // The recursion has no end condition, and count(*) gives no row before it ends, so neither the
  // data nor the row cap can stop this query; only the interrupt does.
  auto r = m_.Query(ctx_, id,
                    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c) SELECT count(*) FROM c");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded)) << r.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
  // The handle still works.
  EXPECT_EQ(Run(id, "SELECT 1").rows.size(), 1u);
}

TEST_F(SqliteTest, ConnectionLimitAndClose) {
  std::vector<std::string> ids;
  // Eight open handles are the limit; the ninth must fail before its file is touched, and opening
  // it would create that file.
  for (int i = 0; i < 8; ++i) ids.push_back(OpenId(FileSpec("l" + std::to_string(i) + ".db")));
  auto ninth = m_.Open(ctx_, FileSpec("l8.db"));
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message(), "too many open database connections");
  EXPECT_FALSE(fs::exists(dir_ + "/l8.db")) << "the ninth open must not dial";
  // A connection test works while the limit is reached, as it does not take one of the eight
  // places.
  auto t = m_.Test(ctx_, FileSpec("l8.db"));
  ASSERT_TRUE(t) << t.error().message();
  // rfind with position 0 looks only at the start, so this is a prefix test; what stands between
  // the brackets is left open.
  EXPECT_EQ(t->rfind("connected (", 0), 0u);
  EXPECT_EQ(t->back(), ')');
  EXPECT_TRUE(m_.Close(ids[0]));
  // Closing is idempotent: a second close and an id that was never opened both succeed.
  EXPECT_TRUE(m_.Close(ids[0]));
  EXPECT_TRUE(m_.Close("never-opened"));
  EXPECT_FALSE(m_.Get(ids[0]));
  auto q = m_.Query(ctx_, ids[0], "SELECT 1");
  ASSERT_FALSE(q);
  EXPECT_TRUE(q.error().Is(kConnectionNotFound));
  // Closing ids[0] freed one place, so the open refused before now works.
  EXPECT_TRUE(m_.Open(ctx_, FileSpec("l8.db")));
  m_.CloseAll();
  EXPECT_FALSE(m_.Get(ids[1]));
}

TEST_F(SqliteTest, UnsupportedKindAndBadFile) {
  Spec s;
  s.kind = "oracle";
  auto r = m_.Open(ctx_, s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported database kind: oracle");
  EXPECT_TRUE(r.error().Is(kUnsupportedKind));
  // The test road checks the kind as well and gives the same error as opening.
  auto t = m_.Test(ctx_, s);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().Is(kUnsupportedKind));
  // A file that is not a database fails at open (the ping reads it).
  std::string path = dir_ + "/junk.db";
  FILE* f = fopen(path.c_str(), "w");
  fputs("this is not a database file, just text that is long enough to have a header.......", f);
  fclose(f);
  // SQLite opens a file without reading it, so without a first read the bad content would surface
  // only at the user's first query.
  auto junk = m_.Open(ctx_, FileSpec("junk.db"));
  ASSERT_FALSE(junk);
  EXPECT_NE(junk.error().message().find("not a database"), std::string::npos) << junk.error().message();
}

}  // namespace
}  // namespace quillo::dbconn
