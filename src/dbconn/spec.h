// What it takes to reach a database, and the texts and settings derived from it.
//
// Kinds, the connection description `Spec`, the per-kind options, the address and the
// connection strings in their exact form, the pool settings per kind and the statement
// time-out. Free functions over values; no shared state.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "dbconn/pool.h"

namespace quillo::dbconn {

// "postgres", "mysql", "clickhouse", "sqlite" or "redis"; compared exactly.
using Kind = std::string;

inline constexpr std::string_view kPostgres = "postgres";
inline constexpr std::string_view kMysql = "mysql";
inline constexpr std::string_view kClickhouse = "clickhouse";
inline constexpr std::string_view kSqlite = "sqlite";
inline constexpr std::string_view kRedis = "redis";

enum class Engine { kPostgres, kMysql, kClickhouse, kSqlite, kRedis };

// What a table name is qualified with in statements.
enum class Qualifier { kNone, kDatabase, kSchema };

// Everything that differs between kinds and is not a driver of its own, one record a kind.
struct Dialect {
  Engine engine;
  std::string_view kind;    // the kind's text, as stored and shown
  int default_port;         // 0: none (a file)
  std::string_view driver;  // the driver's name; empty for Redis
  char quote;               // of identifiers
  bool question_placeholders;  // "?" rather than "$N"
  Qualifier qualifier;
  PoolSettings pool;
  // Catalogue statements; empty where the kind has no such level. `tables` takes the parent
  // database or schema as its one argument when `tables_by_parent`.
  std::string_view databases_sql;
  std::string_view schemas_sql;
  std::string_view tables_sql;
  bool tables_by_parent;
};

// The record of a kind's text (compared exactly), or null for an unsupported kind.
const Dialect* DialectOf(std::string_view kind);

struct Spec {
  Kind kind;
  std::string host;  // an IPv6 literal without brackets
  int port = 0;      // 0 or less: the kind's default
  std::string user;
  std::string password;
  std::string database;  // the file's path for SQLite
  std::map<std::string, std::string> options;

  // The option's value, or `fallback` when it is missing or empty.
  std::string Option(const std::string& key, std::string_view fallback = "") const;
};

// Errors shared by the package.
extern const base::Error kConnectionNotFound;     // "database connection not found"
extern const base::Error kTooManyConnections;     // "too many open database connections"
extern const base::Error kUnsupportedKind;        // "unsupported database kind"
extern const base::Error kNotSupportedForKind;    // "operation not supported for this database kind"
extern const base::Error kRowNotFound;            // "row not found (it may have been deleted)"

bool Supported(std::string_view kind);
int DefaultPort(std::string_view kind);
// "host:port", or "[host]:port" for an IPv6 literal.
std::string Address(const Spec& spec);
int EffectivePort(const Spec& spec);

// The connection text of each SQL kind and the name of its driver.
std::string PostgresUrl(const Spec& spec);
std::string MysqlDsn(const Spec& spec);
std::string SqliteDsn(const Spec& spec);
std::string ClickhouseUrl(const Spec& spec);
std::string DriverName(std::string_view kind);
std::string ConnectionString(const Spec& spec);

PoolSettings PoolSettingsFor(std::string_view kind);

// "queryTimeoutSecs" when a positive decimal integer, else 30 seconds.
std::chrono::seconds QueryTimeoutFor(const Spec& spec);

// Parses a whole decimal integer (optional sign, nothing else); false otherwise.
bool ParseDecimalInt(std::string_view s, long long& out);

// URL escapes as the URL rules use them: user information, path, query component.
std::string EscapeUserInfo(std::string_view s);
std::string EscapePath(std::string_view s);
std::string EscapeQueryComponent(std::string_view s);

}  // namespace quillo::dbconn
