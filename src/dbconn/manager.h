// The database connection manager: every open database connection of the program.
//
// Open turns a Spec into a verified connection registered under a random id (at most
// `max` at once, 8 by default, the limit checked before and after dialling); the catalogue,
// statement, cell-edit and Redis operations address a connection by that id only.
//
// Thread safety: every method may be called from any thread. `mu_` guards the table and
// `max_` only and is never held while dialling, pinging, querying or closing; handles are
// immutable once registered and their pool or client is safe for concurrent use. A handle
// closed by another thread while in use makes the running call fail with the layer's error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "dbconn/pool.h"
#include "dbconn/spec.h"

namespace quillo::dbconn {

class RedisClient;

struct Handle {
  std::string id;
  Spec spec;
  Kind kind;
  const Dialect* dialect = nullptr;  // never null once dialled
  std::chrono::system_clock::time_point created_at;
  std::shared_ptr<Pool> sql;            // the four SQL kinds
  std::shared_ptr<RedisClient> redis;   // "redis"
};

struct CatalogNode {
  std::string kind;  // left empty here
  std::string name;
  std::int64_t count = 0;
};

struct ColumnDef {
  std::string name;
  std::string type;
  bool nullable = false;
  std::string default_value;
  bool is_primary = false;
  int position = 0;
};

struct TableStructure {
  std::string database;
  std::string schema;
  std::string table;
  std::vector<ColumnDef> columns;
  std::int64_t row_count = 0;
};

struct QueryColumn {
  std::string name;
  std::string type;
};

struct QueryResult {
  std::vector<QueryColumn> columns;
  std::vector<std::vector<base::Json>> rows;
  std::int64_t rows_returned = 0;
  std::int64_t affected = 0;
  std::string message;
  bool truncated = false;
  std::int64_t elapsed_ms = 0;
};

struct KeyValue {
  std::string column;
  std::string type;
  base::Json value;
};

struct RedisScanResult {
  int db = 0;
  std::uint64_t cursor = 0;
  std::vector<std::string> keys;
};

struct RedisValue {
  int db = 0;
  std::string key;
  std::string type;
  std::int64_t ttl = 0;
  std::int64_t size = 0;
  std::optional<base::Json> value;
  bool truncated = false;
};

class Manager {
 public:
  // A missing logger means a default one on standard error.
  explicit Manager(std::shared_ptr<const base::Logger> log = nullptr);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  void SetMaxConnections(int n);

  base::Result<std::shared_ptr<const Handle>> Open(const base::Context& ctx, const Spec& spec);
  std::shared_ptr<const Handle> Get(const std::string& id) const;
  base::Status Close(const std::string& id);
  void CloseAll();
  // Dials and verifies without registering: "connected (%dms)".
  base::Result<std::string> Test(const base::Context& ctx, const Spec& spec);

  // Catalogue, each call under the handle's statement time-out.
  base::Result<std::vector<CatalogNode>> Databases(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<CatalogNode>> Schemas(const base::Context& ctx, const std::string& id);
  base::Result<std::vector<CatalogNode>> Tables(const base::Context& ctx, const std::string& id,
                                                const std::string& parent);
  base::Result<TableStructure> DescribeTable(const base::Context& ctx, const std::string& id, std::string database,
                                             std::string schema, const std::string& table);

  // Statements and cell edits.
  base::Result<QueryResult> Query(const base::Context& ctx, const std::string& id, const std::string& sql);
  // A read statement in a read-only transaction (PostgreSQL, MySQL) or with query_only on
  // (SQLite), so a statement that writes fails however it begins. MySQL also refuses a text
  // naming OUTFILE or DUMPFILE, SQLite every statement it does not call read-only; ClickHouse
  // runs it with readonly set.
  base::Result<QueryResult> QueryReadOnly(const base::Context& ctx, const std::string& id, const std::string& sql);
  base::Status UpdateCell(const base::Context& ctx, const std::string& id, std::string database, std::string schema,
                          const std::string& table, const KeyValue& key, const KeyValue& set);

  // Redis.
  base::Result<std::vector<int>> RedisDBs(const base::Context& ctx, const std::string& id);
  base::Result<RedisScanResult> RedisScan(const base::Context& ctx, const std::string& id, int db,
                                          std::uint64_t cursor);
  base::Result<RedisValue> RedisValueOf(const base::Context& ctx, const std::string& id, int db,
                                        const std::string& key);
  // The reply decoded as JSON: texts, integers, lists, null.
  base::Result<base::Json> RedisCommand(const base::Context& ctx, const std::string& id,
                                        const std::vector<std::string>& argv);

 private:
  base::Result<std::shared_ptr<Handle>> Dial(const base::Context& ctx, const Spec& spec);
  static base::Result<TableStructure> Describe(const base::Context& ctx, const Handle& h, Pool& pool,
                                               std::string database, std::string schema, const std::string& table);
  static void CloseHandle(const Handle& h, base::Status* out);
  base::Result<std::shared_ptr<const Handle>> Lookup(const std::string& id) const;
  base::Result<std::pair<std::shared_ptr<const Handle>, std::shared_ptr<Pool>>> RequireSql(
      const std::string& id) const;
  base::Result<std::pair<std::shared_ptr<const Handle>, std::shared_ptr<RedisClient>>> RequireRedis(
      const std::string& id) const;

  std::shared_ptr<const base::Logger> log_;
  mutable base::SharedMutex mu_;
  std::map<std::string, std::shared_ptr<const Handle>> pool_ GUARDED_BY(mu_);
  int max_ = 8;
};

// `err` of a statement run under a handle's time-out of `limit`: when that time-out (not the
// caller's own context) ended it, the error says so, still testable as the deadline error.
base::Error StatementError(const base::Context& caller, const base::Error& err, std::chrono::seconds limit);

// True when the command only reads (the read-only table, with its subcommand lists).
bool RedisCommandReadOnly(const std::vector<std::string>& argv);

}  // namespace quillo::dbconn
