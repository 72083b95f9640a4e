/*
 * Checks the rules that turn names and command text into engine-specific decisions, with no
 * database server running. The quoting and qualifier tests fix how a table is addressed; the
 * statement and Redis tests fix what counts as reading. The last test gives a Manager an id that
 * was not opened, so the error that comes back shows which check ran first.
 */
#include "dbconn/dialect.h"

#include <gtest/gtest.h>

#include "dbconn/manager.h"

namespace quillo::dbconn {
namespace {

TEST(Dialect, QuotingAndQualifying) {
  EXPECT_EQ(QuoteIdent("mysql", "a`b"), "`a``b`");
  EXPECT_EQ(QuoteIdent("clickhouse", "t"), "`t`");
  // ClickHouse reads backslash escapes in quoted names: a trailing backslash must not escape the quote.
  EXPECT_EQ(QuoteIdent("clickhouse", "a\\"), "`a\\\\`");
  // ClickHouse escapes an inner backtick with a backslash, where MySQL doubles it.
  EXPECT_EQ(QuoteIdent("clickhouse", "a`b"), "`a\\`b`");
  EXPECT_EQ(QuoteIdent("postgres", "a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteIdent("sqlite", "x y"), "\"x y\"");
  // SQLite drops both qualifiers, MySQL the schema and PostgreSQL the database; an empty qualifier
  // takes its dot with it.
  EXPECT_EQ(QualifyTable("sqlite", "main", "s", "t"), "\"t\"");
  EXPECT_EQ(QualifyTable("mysql", "db", "ignored", "t"), "`db`.`t`");
  EXPECT_EQ(QualifyTable("mysql", "", "", "t"), "`t`");
  EXPECT_EQ(QualifyTable("postgres", "ignored", "s", "t"), "\"s\".\"t\"");
  EXPECT_EQ(QualifyTable("postgres", "db", "", "t"), "\"t\"");
  EXPECT_EQ(Placeholder("mysql", 2), "?");
  EXPECT_EQ(Placeholder("postgres", 2), "$2");
  EXPECT_EQ(Placeholder("sqlite", 1), "$1");
}

TEST(Dialect, FillQualifiers) {
  struct Case {
    std::string kind, handle_db, db, schema, want_db, want_schema;
  };
  const Case cases[] = {
      {"mysql", "app", "", "", "app", ""},          {"mysql", "", "", "", "", ""},
      {"mysql", "app", "other", "", "other", ""},   {"postgres", "x", "", "", "", "public"},
      {"postgres", "x", "", "s", "", "s"},          {"clickhouse", "", "", "", "default", ""},
      {"clickhouse", "logs", "", "", "logs", ""},  {"sqlite", "f.db", "", "", "", ""},
  };
  // FillQualifiers writes its answers into db and schema, so each case works on copies. For
  // postgres with handle database x and nothing given, db stays empty and schema becomes public.
  for (const auto& c : cases) {
    Spec s;
    s.kind = c.kind;
    s.database = c.handle_db;
    std::string db = c.db, schema = c.schema;
    FillQualifiers(s, db, schema);
    EXPECT_EQ(db, c.want_db) << c.kind;
    EXPECT_EQ(schema, c.want_schema) << c.kind;
  }
}

TEST(Dialect, ReadStatements) {
  const std::pair<const char*, bool> cases[] = {
      {"SELECT 1", false},       {"  \n\tselect * from t", false}, {"with x as (select 1) select * from x", false},
      {"SHOW TABLES", false},    {"SHOW;", true},                  {"(SELECT 1)", true},
      {"-- c\nSELECT 1", true},  {"/* c */ SELECT 1", true},       {"INSERT INTO t VALUES (1)", true},
      {"values(1)", false},      {"explain select 1", false},      {"desc t", false},
      {"DESCRIBE t", false},     {"PRAGMA table_info(t)", false},  {"TABLE t", false},
      {"", true},                {"   ", true},                     {"SELECT(1)", false},
  };
  // A leading comment or parenthesis makes even a SELECT count as exec, and so does empty text; a
  // parenthesis straight after the word, as in SELECT(1), does not.
  for (const auto& [sql, exec] : cases) EXPECT_EQ(IsExec(sql), exec) << sql;
  EXPECT_EQ(FirstWord("\r\n  upDate(x) y"), "upDate");
  // ß has no single-letter capital in the simple Unicode mapping, so it stays.
  EXPECT_EQ(FirstWordUpper("straße x"), "STRAßE");
  EXPECT_EQ(FirstWordUpper("émile x"), "ÉMILE");
}

TEST(Redis, ReadOnlyTable) {
  using V = std::vector<std::string>;
  // True means read-only. The subcommand can decide: CONFIG GET passes and CONFIG SET does not,
  // and COMMAND alone fails where COMMAND COUNT passes.
  const std::pair<V, bool> cases[] = {
      {{}, false},
      {{"get", "k"}, true},
      {{"CONFIG", "GET", "maxmemory"}, true},
      {{"config", "set", "x", "y"}, false},
      {{"COMMAND"}, false},
      {{"command", "count"}, true},
      {{"OBJECT", "ENCODING", "k"}, true},
      {{"CLIENT", "KILL"}, false},
      {{"client", "list"}, true},
      {{"MEMORY", "usage", "k"}, true},
      {{"SET", "k", "v"}, false},
      {{"xinfo", "stream", "s"}, true},
  };
  for (const auto& [argv, ro] : cases) {
    EXPECT_EQ(RedisCommandReadOnly(argv), ro) << (argv.empty() ? "(none)" : argv[0]);
  }
}

TEST(Redis, CommandRefusalsComeBeforeTheLookup) {
  Manager m;
  auto ctx = base::Context::Background();
  auto r = m.RedisCommand(ctx, "no-such-id", {"flushall"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "command FLUSHALL is not allowed (it would corrupt or endanger the shared connection/server)");
  // Command and argument arrive as one string here, and the refusal still names FLUSHALL.
  r = m.RedisCommand(ctx, "no-such-id", {"flushall now"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "command FLUSHALL is not allowed (it would corrupt or endanger the shared connection/server)");
  for (auto argv : {std::vector<std::string>{}, std::vector<std::string>{"  "}}) {
    r = m.RedisCommand(ctx, "no-such-id", argv);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "command is required");
  }
  r = m.RedisCommand(ctx, "no-such-id", {"GET", "k"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kConnectionNotFound));
}

}  // namespace
}  // namespace quillo::dbconn
