// db_schema, db_describe_table, db_query, redis_command, get_db_context and set_sql: the open
// database session and the user's workbench tab.
#include "aitools/args.h"
#include "aitools/tool_set.h"
#include "base/format.h"

namespace quillo::aitools {

namespace {

// Also used by the two workbench tools, which give it when the session has no workbench.
constexpr const char* kNoDatabase = "no active database connection";

// The gate that the SQL tools and redis_command pass first. `want_redis` says which family the
// caller belongs to: with a "redis" connection, false fails and true passes, and any other kind
// does the reverse. Each mismatch has its own error, so the model can change to the right tool
// instead of retrying. The returned shared_ptr holds a share of the runner while the caller works
// with it.
base::Result<std::shared_ptr<DatabaseRunner>> RequireDatabase(bool want_redis, const ToolContext& tc) {
  if (!tc.database) return base::Fail(kNoDatabase);
  bool redis = tc.database->Kind() == "redis";
  if (redis && !want_redis) return base::Fail("this connection is a redis database; use redis_command instead of SQL tools");
  if (!redis && want_redis) return base::Fail("this connection is a SQL database; redis_command needs a redis connection");
  return tc.database;
}

// Without a parent this lists the top level, with one the tables under it. A parent that is not a
// string reads as "" and so also gives the top level. The reply repeats the parent, "" included,
// so a listing can be told apart from others in a long conversation.
base::Result<std::string> DbSchema(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  auto db = RequireDatabase(false, tc);
  if (!db) return base::Fail(db.error());
  std::string parent = Str(args, "parent");
  auto nodes = parent.empty() ? (*db)->Top(ctx) : (*db)->Tables(ctx, parent);
  if (!nodes) return base::Fail(nodes.error());
  base::Json list = base::Json::array();
  for (const auto& n : *nodes) list.push_back(ToJson(n));
  return base::JsonCompact(base::Json{{"driver", (*db)->Kind()}, {"nodes", list}, {"parent", parent}});
}

// Only the table name is demanded here. Database and schema go on as "" when absent, because which
// of them matters depends on the driver.
base::Result<std::string> DbDescribeTable(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  auto db = RequireDatabase(false, tc);
  if (!db) return base::Fail(db.error());
  std::string table = Str(args, "table");
  if (table.empty()) return base::Fail("table is required");
  auto st = (*db)->DescribeTable(ctx, Str(args, "database"), Str(args, "schema"), table);
  if (!st) return base::Fail(st.error());
  // The cut works on the finished text, not on the JSON structure. Past 16000 bytes the reply
  // stops mid-value and ends with the truncation mark, so it no longer parses as JSON; it is meant
  // to be read as text.
  return TruncateOutput(base::JsonCompact(ToJson(*st)));
}

// Sends the trimmed statement to the runner as it is. Nothing here splits it, adds a LIMIT or
// tells reads from writes; the only bound applied in this function is the byte cut on the reply.
base::Result<std::string> DbQuery(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  auto db = RequireDatabase(false, tc);
  if (!db) return base::Fail(db.error());
  // Trimming comes before the empty check, so a statement of blanks alone is refused. The
  // std::string is built in the same expression that holds Str's temporary, so `sql` does not
  // depend on it afterwards.
  std::string sql(base::TrimSpace(Str(args, "sql")));
  if (sql.empty()) return base::Fail("sql is required");
  auto res = (*db)->Query(ctx, sql);
  if (!res) return base::Fail(res.error());
  return TruncateOutput(base::JsonCompact(ToJson(*res)));
}

// Builds the argument vector from two sources. `command` is split at white space and `args` is
// appended element by element, unsplit: "CONFIG GET" with ["max memory"] becomes the three words
// CONFIG, GET and "max memory". A value with blanks in it therefore has to come through `args`,
// since quotes inside `command` do not group words.
base::Result<std::string> RedisCommand(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  auto db = RequireDatabase(true, tc);
  if (!db) return base::Fail(db.error());
  std::string command = Str(args, "command");
  // Blank text would split into no words, and the first entry of `args` would then take the place
  // of the command name.
  if (base::TrimSpace(command).empty()) return base::Fail("command is required");
  std::vector<std::string> argv = SplitWords(command);
  // Collects what was really sent, for the reply. It can be shorter than the caller's own list.
  base::Json passed = base::Json::array();
  // `args` is optional: when it is absent or not an array, the command runs with its own words
  // only.
  if (auto it = args.find("args"); it != args.end() && it->is_array()) {
    for (const auto& a : *it) {
      // Entries that are not strings are dropped, not converted. ["k", 5] sends just k, and the
      // echoed "args" shows ["k"], so the model can see that the 5 did not go out.
      if (!a.is_string()) continue;
      argv.push_back(a.get<std::string>());
      passed.push_back(a);
    }
  }
  auto reply = (*db)->RedisCommand(ctx, argv);
  if (!reply) return base::Fail(reply.error());
  return TruncateOutput(base::JsonCompact(base::Json{{"args", passed}, {"command", command}, {"result", *reply}}));
}

// Needs the workbench but no open database, and skips RequireDatabase because it serves SQL and
// Redis sessions alike.
base::Result<std::string> GetDbContext(const base::Context&, const base::Json&, const ToolContext& tc) {
  if (!tc.workbench) return base::Fail(kNoDatabase);
  // No view yet is not an error: a default snapshot is reported instead.
  DBViewSnapshot snap = tc.workbench->View().value_or(DBViewSnapshot{});
  // The live connection decides the driver name, over whatever the snapshot held. Without a
  // connection the snapshot's own value stays.
  if (tc.database) snap.driver = tc.database->Kind();
  return TruncateOutput(base::JsonCompact(ToJson(snap)));
}

// Works on the user's editor through the workbench, not on the runner, so neither the kind of
// database nor the statement is checked here.
base::Result<std::string> SetSql(const base::Context& ctx, const base::Json& args, const ToolContext& tc) {
  if (!tc.workbench) return base::Fail(kNoDatabase);
  std::string sql(base::TrimSpace(Str(args, "sql")));
  if (sql.empty()) return base::Fail("sql is required");
  // Running has to be asked for with a real boolean. A missing `run`, or the string "true", reads
  // as false and only fills the editor.
  bool run = BoolField(args, "run", false);
  if (auto st = tc.workbench->SetSQL(ctx, sql, run); !st) return base::Fail(st.error());
  // The query's rows are not part of this reply, so the text sends the model to get_db_context for
  // them.
  if (run) return std::string("statement placed in the editor and executed; call get_db_context to see the result");
  return std::string("statement placed in the editor for the user to review and run");
}

}  // namespace

std::shared_ptr<const Tool> DbSchemaTool() {
  return MakeTool({
      "db_schema",
      "List the layout of the connected database. With no arguments, returns the top level (schemas for postgres, "
      "databases for mysql/clickhouse, tables for sqlite). With 'parent', returns the tables under that schema "
      "(postgres) or database (mysql/clickhouse). Call this FIRST when you don't know the layout, then "
      "db_describe_table for the tables you care about.",
      [] {
        // No required list, since leaving out the parent is how the top level is asked for.
        return Schema({{"parent", PropStr("Parent node whose tables to list (schema for postgres, database for "
                                          "mysql/clickhouse). Omit for the top level.")}});
      },
      DbSchema,
  });
}

std::shared_ptr<const Tool> DbDescribeTableTool() {
  return MakeTool({
      "db_describe_table",
      "Describe one table: column names, types, nullability, defaults, primary keys and the exact row count. "
      "Qualify the table the way the driver needs: for postgres pass schema (and optionally database), for "
      "mysql/clickhouse pass database, for sqlite pass just the table name. Use it after db_schema and before "
      "querying.",
      [] {
        return Schema({{"table", PropStr("The table name.")},
                       {"database", PropStr("The containing database (mysql).")},
                       {"schema", PropStr("The containing schema (postgres).")}},
                      {"table"});
      },
      DbDescribeTable,
  });
}

std::shared_ptr<const Tool> DbQueryTool() {
  return MakeTool({
      "db_query",
      "Run ONE SQL statement on the connected database and return the bounded result (max 1000 rows; add LIMIT when "
      "exploring). Read statements return columns and rows; writes return the affected-row count. One statement "
      "per call — multi-statement input is rejected by the driver.",
      [] { return Schema({{"sql", PropStr("The SQL statement to run (one statement only).")}}, {"sql"}); },
      DbQuery,
  });
}

// RedisCommand filters no commands itself. A refusal reaches the model as the error of the
// runner's call.
std::shared_ptr<const Tool> RedisCommandTool() {
  return MakeTool({
      "redis_command",
      "Run one Redis command on the connection's configured database index. 'command' is the command name, "
      "possibly of several words (e.g. CONFIG GET), and 'args' its arguments. Prefer SCAN over KEYS for key "
      "discovery (KEYS blocks the server). Connection-corrupting commands (SELECT, AUTH, QUIT...) and blocking "
      "commands (BLPOP...) are rejected outright.",
      [] {
        return Schema({{"command", PropStr("The redis command, e.g. \"GET\", \"SCAN\", \"CONFIG GET\".")},
                       {"args", PropStrArray("Arguments for the command (keys, values, counts...).")}},
                      {"command"});
      },
      RedisCommand,
  });
}

std::shared_ptr<const Tool> GetDbContextTool() {
  return MakeTool({
      "get_db_context",
      "Return what the user's workbench shows: the SQL in the editor, the table selected in the catalogue tree, the "
      "last query result or error, and the Redis database, key and value being viewed. The user's screen is NOT "
      "provided anywhere else - call this FIRST when the request refers to what the user is looking at, or after "
      "set_sql with run to see what it produced.",
      [] { return Schema({}); },
      GetDbContext,
  });
}

std::shared_ptr<const Tool> SetSqlTool() {
  return MakeTool({
      "set_sql",
      "Replace the SQL in the user's editor with the given statement so they can review and run it themselves. "
      "Default for writing or fixing queries on the user's behalf - they SEE the change in their editor. Set "
      "run=true to also execute it immediately (use when the user asked for direct action).",
      [] {
        return Schema({{"sql", PropStr("The SQL statement to put into the editor (one statement).")},
                       {"run", PropBool("Also execute the statement immediately (default false: just fill the "
                                        "editor).")}},
                      {"sql"});
      },
      SetSql,
  });
}

}  // namespace quillo::aitools
