// Catalogue lists and table descriptions, with each dialect's statements.
#include <cstdlib>

#include "dbconn/dialect.h"
#include "dbconn/manager.h"

namespace quillo::dbconn {

namespace {

// Null becomes an empty string, so a missing name or default reads the same as an empty one.
std::string Text(const Value& v) {
  if (v.IsNull()) return "";
  return ValueText(v);
}

// A flag may arrive as a bool, an integer or text, so the forms are tried in that order. Of texts,
// "1", "t" and "true" count as true; anything else, null included, is false.
bool Truthy(const Value& v) {
  if (auto b = v.Get<bool>()) return *b;
  if (auto i = v.Get<std::int64_t>()) return *i != 0;
  if (auto u = v.Get<std::uint64_t>()) return *u != 0;
  std::string t = Text(v);
  return t == "1" || t == "t" || t == "true";
}

// Doubles are cut toward zero and text is read as decimal up to its first other character. Null
// and text without a leading number give 0.
std::int64_t Integer(const Value& v) {
  if (auto i = v.Get<std::int64_t>()) return *i;
  if (auto u = v.Get<std::uint64_t>()) return static_cast<std::int64_t>(*u);
  if (auto d = v.Get<double>()) return static_cast<std::int64_t>(*d);
  return std::strtoll(Text(v).c_str(), nullptr, 10);
}

// Runs `sql` and hands every row to `fn`; the first error (statement, row or end) wins.
base::Status EachRow(const base::Context& ctx, Pool& pool, std::string_view sql, const std::vector<Value>& args,
                     const std::function<void(const std::vector<Value>&)>& fn) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return base::Fail(rows.error());
  // One vector serves all rows, so fn must copy what it wants to keep past its return.
  std::vector<Value> row;
  for (;;) {
    // Next has three outcomes: an error, false at the end of the answer, or true with row filled
    // in.
    auto more = (*rows)->Next(&row);
    if (!more) return base::Fail(more.error());
    if (!*more) return base::Ok();
    fn(row);
  }
}

// Takes the first column of each row as the name and ignores the others. After an error the names
// gathered so far are dropped, so a caller gets the whole list or none.
base::Result<std::vector<CatalogNode>> Names(const base::Context& ctx, Pool& pool, std::string_view sql,
                                             const std::vector<Value>& args) {
  std::vector<CatalogNode> out;
  auto st = EachRow(ctx, pool, sql, args, [&](const std::vector<Value>& row) {
    out.push_back({"", row.empty() ? "" : Text(row[0]), 0});
  });
  if (!st) return base::Fail(st.error());
  return out;
}

// Runs `f` under the handle's statement time-out, as every wait on a server is bounded.
template <typename F>
auto Bounded(const base::Context& caller, const Spec& spec, F f) -> decltype(f(caller)) {
  // f must finish reading within its call, as Names and Describe do: the limited context is a
  // temporary that is gone once f returns. The error text is built from the caller's own context,
  // not from the limited one.
  const auto limit = QueryTimeoutFor(spec);
  auto r = f(caller.WithTimeout(limit));
  if (!r) return base::Fail(StatementError(caller, r.error(), limit));
  return r;
}

}  // namespace

base::Result<std::vector<CatalogNode>> Manager::Databases(const base::Context& caller, const std::string& id) {
  // RequireSql yields the handle (first) and its pool (second), or an error that goes back
  // unchanged before a time limit starts.
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  return Bounded(caller, r->first->spec, [&](const base::Context& ctx) {
    return Names(ctx, *r->second, std::string(r->first->dialect->databases_sql), {});
  });
}

base::Result<std::vector<CatalogNode>> Manager::Schemas(const base::Context& caller, const std::string& id) {
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  const Dialect& d = *r->first->dialect;
  // A dialect without a schema statement answers with an empty list, not an error, and the server
  // is not asked.
  if (d.schemas_sql.empty()) return std::vector<CatalogNode>{};
  return Bounded(caller, r->first->spec,
                 [&](const base::Context& ctx) { return Names(ctx, *r->second, std::string(d.schemas_sql), {}); });
}

base::Result<std::vector<CatalogNode>> Manager::Tables(const base::Context& caller, const std::string& id,
                                                       const std::string& parent) {
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  const Dialect& d = *r->first->dialect;
  std::vector<Value> args;
  // The parent is bound only for dialects whose statement takes it and is otherwise ignored. It
  // cannot be passed regardless: BindClickhouse, for one, fails when arguments and placeholders
  // differ in number.
  if (d.tables_by_parent) args.push_back(Value(parent));
  return Bounded(caller, r->first->spec,
                 [&](const base::Context& ctx) { return Names(ctx, *r->second, std::string(d.tables_sql), args); });
}

base::Result<TableStructure> Manager::DescribeTable(const base::Context& caller, const std::string& id,
                                                    std::string database, std::string schema,
                                                    const std::string& table) {
  auto r = RequireSql(id);
  if (!r) return base::Fail(r.error());
  // One time limit covers both the column query and the row count in Describe. The lambda moves
  // the two strings out of this method's parameters, which works because Bounded calls it once.
  return Bounded(caller, r->first->spec, [&](const base::Context& ctx) {
    return Describe(ctx, *r->first, *r->second, std::move(database), std::move(schema), table);
  });
}

base::Result<TableStructure> Manager::Describe(const base::Context& ctx, const Handle& h, Pool& pool,
                                               std::string database, std::string schema, const std::string& table) {
  // Done before out copies the two names, so the result reports the same qualifiers that the
  // queries below use.
  FillQualifiers(h.spec, database, schema);
  TableStructure out{database, schema, table, {}, 0};
  base::Status st;
  const Engine engine = h.dialect->engine;
  if (engine == Engine::kMysql) {
    // In MySQL a schema is a database, so table_schema is matched against database and the schema
    // argument plays no part in this query. The position is selected before the key flag but
    // stored after it, hence row[5] ahead of row[4] below.
    st = EachRow(ctx, pool,
                 "SELECT column_name, data_type, (is_nullable='YES'), COALESCE(column_default,''),\n"
                 "ordinal_position, (column_key='PRI')\n"
                 "FROM information_schema.columns\n"
                 "WHERE table_schema = ? AND table_name = ?\n"
                 "ORDER BY ordinal_position",
                 {Value(database), Value(table)}, [&](const std::vector<Value>& row) {
                   // The indexes below go up to 5, so a shorter row is passed over instead of read
                   // out of bounds.
                   if (row.size() < 6) return;
                   out.columns.push_back({Text(row[0]), Text(row[1]), Truthy(row[2]), Text(row[3]), Truthy(row[5]),
                                          static_cast<int>(Integer(row[4]))});
                 });
  } else if (engine == Engine::kPostgres) {
    // The key test is an EXISTS and not a join, so it cannot multiply the column rows. $1 and $2
    // are numbered and used twice, so two arguments fill four places. The database is not bound,
    // as information_schema describes just the database the connection is in.
    st = EachRow(ctx, pool,
                 "\nSELECT c.column_name,\n"
                 "c.data_type,\n"
                 "(c.is_nullable = 'YES'),\n"
                 "COALESCE(c.column_default, ''),\n"
                 "c.ordinal_position,\n"
                 "EXISTS (\n"
                 "SELECT 1 FROM information_schema.table_constraints tc\n"
                 "JOIN information_schema.key_column_usage kcu\n"
                 "ON tc.constraint_name = kcu.constraint_name\n"
                 "AND tc.table_schema    = kcu.table_schema\n"
                 "WHERE tc.constraint_type = 'PRIMARY KEY'\n"
                 "AND tc.table_schema = $1 AND tc.table_name = $2\n"
                 "AND kcu.column_name = c.column_name\n"
                 ")\n"
                 "FROM information_schema.columns c\n"
                 "WHERE c.table_schema = $1 AND c.table_name = $2\n"
                 "ORDER BY c.ordinal_position",
                 {Value(schema), Value(table)}, [&](const std::vector<Value>& row) {
                   if (row.size() < 6) return;
                   out.columns.push_back({Text(row[0]), Text(row[1]), Truthy(row[2]), Text(row[3]), Truthy(row[5]),
                                          static_cast<int>(Integer(row[4]))});
                 });
  } else if (engine == Engine::kSqlite) {
    st = EachRow(ctx, pool, "PRAGMA table_info(" + QuoteIdent(h.kind, table) + ")", {},
                 [&](const std::vector<Value>& row) {
                   if (row.size() < 6) return;
                   out.columns.push_back({Text(row[1]), Text(row[2]), Integer(row[3]) == 0, Text(row[4]),
                                          Integer(row[5]) > 0, static_cast<int>(Integer(row[0]))});
                 });
  } else {
    // Reached for whatever engine is not named above, with ClickHouse's own system tables.
    st = EachRow(ctx, pool,
                 "SELECT name, type, position, is_in_primary_key, default_kind, default_expression\n"
                 "FROM system.columns\n"
                 "WHERE database = ? AND table = ?\n"
                 "ORDER BY position",
                 {Value(database), Value(table)}, [&](const std::vector<Value>& row) {
                   if (row.size() < 6) return;
                   std::string type = Text(row[1]);
                   // ClickHouse carries nullability in the type name: Nullable(String) is
                   // nullable, while Array(Nullable(String)) is not, since the array itself cannot
                   // be null. The type is reported with its wrapper.
                   bool nullable = type.rfind("Nullable(", 0) == 0;
                   // default_kind can also be MATERIALIZED or ALIAS; their expressions are not
                   // defaults an insert can replace, so they are reported as empty.
                   std::string def = Text(row[4]) == "DEFAULT" ? Text(row[5]) : "";
                   out.columns.push_back(
                       {Text(row[0]), type, nullable, def, Truthy(row[3]), static_cast<int>(Integer(row[2]))});
                 });
  }
  if (!st) return base::Fail(st.error());
  // A table name cannot be a bound argument, so QualifyTable writes it into the statement. The
  // catalogue queries for a missing table just return no rows; it is this statement that the
  // server then rejects. A failed count fails the whole description, columns included.
  auto count = EachRow(ctx, pool, "SELECT COUNT(*) FROM " + QualifyTable(h.kind, database, schema, table), {},
                       [&](const std::vector<Value>& row) {
                         if (!row.empty()) out.row_count = Integer(row[0]);
                       });
  if (!count) return base::Fail(count.error());
  return out;
}

}  // namespace quillo::dbconn
