// Statements and cell edits on an open SQL handle.
#include "dbconn/convert.h"
#include "dbconn/dialect.h"
#include "dbconn/manager.h"

#include <cctype>
#include <optional>

namespace quillo::dbconn {

namespace {

constexpr std::size_t kRowCap = 1000;
// A rollback or the end of a read-only state, once the statement's own time is used up.
constexpr auto kCleanUpLimit = std::chrono::seconds(5);

std::int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

std::string ChangeMessage(const std::string& word, std::int64_t n) {
  if (word == "DELETE") return std::to_string(n) + " row(s) deleted";
  if (word == "INSERT") return std::to_string(n) + " row(s) inserted";
  if (word == "UPDATE") return std::to_string(n) + " row(s) affected";
  if (n <= 0) return "OK";
  return "OK, " + std::to_string(n) + " row(s) affected";
}

// Columns and at most kRowCap rows; the rest are counted and flagged.
base::Status ReadRows(Rows& rows, std::chrono::steady_clock::time_point start, QueryResult& out) {
  for (const auto& c : rows.Columns()) out.columns.push_back({c.name, c.type});
  out.elapsed_ms = MillisSince(start);
  std::vector<Value> row;
  for (;;) {
    bool keep = out.rows.size() < kRowCap;
    auto more = rows.Next(keep ? &row : nullptr);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Ok();
    ++out.rows_returned;
    if (!keep) {
      out.truncated = true;
      continue;
    }
    std::vector<base::Json> values;
    values.reserve(row.size());
    for (const auto& v : row) values.push_back(MarshalValue(v));
    out.rows.push_back(std::move(values));
  }
}

// How a connection is put into a read-only state and back, per engine.
struct ReadOnlyGuard {
  std::string_view enter, leave;
};

std::optional<ReadOnlyGuard> ReadOnlyGuardFor(Engine e) {
  switch (e) {
    case Engine::kPostgres:
      return ReadOnlyGuard{"BEGIN READ ONLY", "ROLLBACK"};
    case Engine::kMysql:
      return ReadOnlyGuard{"START TRANSACTION READ ONLY", "ROLLBACK"};
    case Engine::kSqlite:
      return ReadOnlyGuard{"PRAGMA query_only = ON", "PRAGMA query_only = OFF"};
    default:
      return std::nullopt;
  }
}

// MySQL writes a file on the server for SELECT … INTO OUTFILE or INTO DUMPFILE, read-only
// transaction or not. The words are looked for anywhere in the text, strings and comments
// included: comments the server runs (/*! … */) and its escape modes make a partial reading
// unsafe, and a read that merely names them is rare.
bool NamesFileWrite(std::string_view sql) {
  std::string upper(sql);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return upper.find("OUTFILE") != std::string::npos || upper.find("DUMPFILE") != std::string::npos;
}

// The one whole number a counting statement returns.
base::Result<std::int64_t> CountRows(const base::Context& ctx, Conn& conn, const std::string& sql, const Value& arg) {
  auto rows = conn.Query(ctx, sql, {arg});
  if (!rows) return base::Fail(rows.error());
  std::vector<Value> row;
  auto more = (*rows)->Next(&row);
  if (!more) return base::Fail(more.error());
  std::optional<std::int64_t> n;
  if (*more && row.size() == 1) {
    if (auto i = row[0].Get<std::int64_t>()) n = *i;
    if (auto u = row[0].Get<std::uint64_t>()) n = static_cast<std::int64_t>(*u);
  }
  while (*more) {
    more = (*rows)->Next(nullptr);
    if (!more) return base::Fail(more.error());
  }
  if (!n) return base::Fail("the row count came back in an unexpected form");
  return *n;
}

// SQLite keeps a date as the text it was given and compares it as text: an edited date goes
// as typed, so its form (fraction digits, "+00:00" or "Z") stays what the user wrote.
base::Result<Value> CastFor(Engine engine, std::string_view type, const base::Json& value) {
  if (engine == Engine::kSqlite && value.is_string() && IsTimeColumn(type)) {
    return Value(value.get<std::string>());
  }
  return CastValue(type, value);
}

}  // namespace

base::Error StatementError(const base::Context& caller, const base::Error& err, std::chrono::seconds limit) {
  if (!base::Is(err, base::kDeadlineExceeded) || caller.Err()) return err;
  return base::Error::Wrap("the statement time-out of " + std::to_string(limit.count()) + "s passed", err);
}

base::Result<QueryResult> Manager::QueryReadOnly(const base::Context& ctx, const std::string& id,
                                                 const std::string& sql) {
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  Engine engine = r->first->dialect->engine;
  if (engine == Engine::kMysql && NamesFileWrite(sql)) {
    return base::Fail("a read-only statement may not write a file: the text holds OUTFILE or DUMPFILE");
  }
  std::optional<ReadOnlyGuard> guard = ReadOnlyGuardFor(engine);
  const auto limit = QueryTimeoutFor(r->first->spec);
  auto start = std::chrono::steady_clock::now();
  QueryResult out;
  base::Status st = r->second->WithConn(ctx.WithTimeout(limit), [&](const base::Context& qctx, Conn& conn) -> base::Status {
    if (!guard) {
      // The engine marks the one query read-only itself.
      auto rows = conn.QueryReadOnly(qctx, sql);
      if (!rows) return base::Fail(rows.error());
      return ReadRows(**rows, start, out);
    }
    if (auto b = conn.Exec(qctx, guard->enter, {}); !b) return base::Fail(b.error());
    base::Status read = [&]() -> base::Status {
      // SQLite also asks the statement whether it writes, since query_only lets some writes by.
      auto rows = engine == Engine::kSqlite ? conn.QueryReadOnly(qctx, sql) : conn.Query(qctx, sql, {});
      if (!rows) return base::Fail(rows.error());
      return ReadRows(**rows, start, out);
    }();
    // A connection that cannot leave the read-only state is not reused (WithConn closes it);
    // a broken one is dropped as it is.
    if (!read && conn.Broken()) return read;
    auto left = conn.Exec(base::Context::Background().WithTimeout(kCleanUpLimit), guard->leave, {});
    if (!read) return read;
    if (!left) return base::Fail(left.error());
    return base::Ok();
  });
  if (!st) return base::Fail(StatementError(ctx, st.error(), limit));
  return out;
}

base::Result<QueryResult> Manager::Query(const base::Context& ctx, const std::string& id, const std::string& sql) {
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  const auto limit = QueryTimeoutFor(r->first->spec);
  auto qctx = ctx.WithTimeout(limit);
  auto start = std::chrono::steady_clock::now();
  QueryResult out;
  if (!IsExec(sql)) {
    auto rows = r->second->Query(qctx, sql, {});
    if (!rows) return base::Fail(StatementError(ctx, rows.error(), limit));
    if (auto st = ReadRows(**rows, start, out); !st) return base::Fail(StatementError(ctx, st.error(), limit));
    return out;
  }
  auto n = r->second->Exec(qctx, sql, {});
  if (!n) return base::Fail(StatementError(ctx, n.error(), limit));
  out.affected = *n;
  out.message = ChangeMessage(FirstWordUpper(sql), *n);
  out.elapsed_ms = MillisSince(start);
  return out;
}

base::Status Manager::UpdateCell(const base::Context& ctx, const std::string& id, std::string database,
                                 std::string schema, const std::string& table, const KeyValue& key,
                                 const KeyValue& set) {
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  if (table.empty() || key.column.empty() || set.column.empty()) {
    return base::Fail("table, key column and set column are required");
  }
  if (key.value.is_null()) return base::Fail("key value is NULL; the row cannot be addressed");
  const Handle& h = *r->first;
  const Engine engine = h.dialect->engine;
  auto key_value = CastFor(engine, key.type, key.value);
  if (!key_value) return base::Fail(base::Error::Wrap("key column " + key.column, key_value.error()));
  auto set_value = CastFor(engine, set.type, set.value);
  if (!set_value) return base::Fail(base::Error::Wrap("column " + set.column, set_value.error()));
  FillQualifiers(h.spec, database, schema);
  const std::string qualified = QualifyTable(h.kind, database, schema, table);
  const std::string key_column = QuoteIdent(h.kind, key.column);
  std::string sql = "UPDATE " + qualified + " SET " + QuoteIdent(h.kind, set.column) + " = " +
                    Placeholder(h.kind, 1) + " WHERE " + key_column + " = " + Placeholder(h.kind, 2);
  const auto limit = QueryTimeoutFor(h.spec);
  std::vector<Value> args = {*set_value, *key_value};
  if (engine == Engine::kClickhouse) {
    auto n = r->second->Exec(ctx.WithTimeout(limit), sql, args);
    if (!n) return base::Fail(StatementError(ctx, n.error(), limit));
    return base::Ok();
  }
  auto matches = [&](std::int64_t n) {
    return base::Error("key column " + key.column + " matches " + std::to_string(n) + " rows; nothing was changed");
  };
  // MyISAM and MEMORY tables ignore ROLLBACK, so at most one row may be written at all.
  if (engine == Engine::kMysql) sql += " LIMIT 1";
  // One transaction, so an edit whose key does not address exactly one row changes nothing.
  auto st = r->second->WithConn(ctx.WithTimeout(limit), [&](const base::Context& qctx, Conn& conn) -> base::Status {
    if (auto b = conn.Exec(qctx, "BEGIN", {}); !b) return base::Fail(b.error());
    // The statement's own time may be used up; the rollback gets a few seconds of its own. A
    // broken connection is dropped instead, which ends the transaction on the server.
    auto rollback = [&] {
      if (!conn.Broken()) (void)conn.Exec(base::Context::Background().WithTimeout(kCleanUpLimit), "ROLLBACK", {});
    };
    // Counted before anything is written, for the engines whose rollback does not undo it.
    auto count = CountRows(qctx, conn,
                           "SELECT COUNT(*) FROM " + qualified + " WHERE " + key_column + " = " +
                               Placeholder(h.kind, 1),
                           *key_value);
    if (!count) {
      rollback();
      return base::Fail(count.error());
    }
    if (*count == 0 || *count > 1) {
      rollback();
      return *count == 0 ? base::Fail(kRowNotFound) : base::Fail(matches(*count));
    }
    auto n = conn.Exec(qctx, sql, args);
    if (!n) {
      rollback();
      return base::Fail(n.error());
    }
    std::int64_t matched = conn.MatchedRows().value_or(*n);
    if (matched == 0) {
      rollback();
      return base::Fail(kRowNotFound);
    }
    if (matched > 1) {
      rollback();
      return base::Fail(matches(matched));
    }
    if (auto c = conn.Exec(qctx, "COMMIT", {}); !c) {
      rollback();
      return base::Fail(c.error());
    }
    return base::Ok();
  });
  if (!st) return base::Fail(StatementError(ctx, st.error(), limit));
  return base::Ok();
}

}  // namespace quillo::dbconn
