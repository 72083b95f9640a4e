/*
 * Turns a connection description into what is needed to open it: address, connection text, driver
 * name, pool settings and statement time-out. Kind-specific facts come from one constant table
 * searched by DialectOf, and ConnectionString uses the record's engine to pick a builder. The
 * builders for server kinds get host and port from Address, and the URL-style ones pass query
 * values through FormEncode. An unknown kind raises no error here: it yields null, 0, an empty
 * text or the server pool settings, so callers that must refuse it check Supported or DialectOf
 * first.
 */
#include "dbconn/spec.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

namespace quillo::dbconn {

// A const at namespace scope is private to its source file unless declared extern before; the
// declarations in spec.h give these the external linkage other files need.
const base::Error kConnectionNotFound("database connection not found");
const base::Error kTooManyConnections("too many open database connections");
const base::Error kUnsupportedKind("unsupported database kind");
const base::Error kNotSupportedForKind("operation not supported for this database kind");
const base::Error kRowNotFound("row not found (it may have been deleted)");

// An option stored as an empty text counts as not set, so clearing a value brings its default
// back.
std::string Spec::Option(const std::string& key, std::string_view fallback) const {
  auto it = options.find(key);
  if (it == options.end() || it->second.empty()) return std::string(fallback);
  return it->second;
}

namespace {

constexpr PoolSettings kServerPool{5, 2, std::chrono::seconds(300), std::chrono::seconds(1800)};
// One writer at a time for a database file.
constexpr PoolSettings kFilePool{1, 1, std::chrono::seconds(0), std::chrono::seconds(0)};

// Initialisers are positional and must follow the field order of Dialect. The table statements
// leave out views. In the LIKE patterns the backslash makes the underscore literal instead of
// matching any character; PostgreSQL takes backslash as the escape by default, whereas SQLite has
// no default and needs the ESCAPE clause.
constexpr Dialect kDialects[] = {
    {Engine::kPostgres, kPostgres, 5432, "pgx", '"', false, Qualifier::kSchema, kServerPool,
     "SELECT datname FROM pg_database WHERE datistemplate = false ORDER BY datname",
     "SELECT schema_name FROM information_schema.schemata\n"
     "WHERE schema_name NOT IN ('pg_catalog','information_schema','pg_toast')\n"
     "AND schema_name NOT LIKE 'pg_toast\\_%'\n"
     "ORDER BY schema_name",
     "SELECT table_name FROM information_schema.tables\n"
     "WHERE table_schema = $1 AND table_type = 'BASE TABLE'\n"
     "ORDER BY table_name",
     true},
    {Engine::kMysql, kMysql, 3306, "mysql", '`', true, Qualifier::kDatabase, kServerPool,
     "SELECT schema_name FROM information_schema.schemata\n"
     "WHERE schema_name NOT IN ('information_schema','mysql','performance_schema','sys')\n"
     "ORDER BY schema_name",
     "",
     "SELECT table_name FROM information_schema.tables\n"
     "WHERE table_schema = ? AND table_type = 'BASE TABLE'\n"
     "ORDER BY table_name",
     true},
    {Engine::kClickhouse, kClickhouse, 9000, "clickhouse", '`', true, Qualifier::kDatabase, kServerPool,
     "SELECT name FROM system.databases\n"
     "WHERE name NOT IN ('system','information_schema','INFORMATION_SCHEMA')\n"
     "ORDER BY name",
     "",
     "SELECT name FROM system.tables\n"
     "WHERE database = ? AND engine NOT IN\n"
     "('View','MaterializedView','LiveView','WindowView','Dictionary')\n"
     "ORDER BY name",
     true},
    {Engine::kSqlite, kSqlite, 0, "sqlite", '"', false, Qualifier::kNone, kFilePool,
     "SELECT name FROM pragma_database_list ORDER BY name", "",
     "SELECT name FROM sqlite_master\n"
     "WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'\n"
     "ORDER BY name",
     false},
    {Engine::kRedis, kRedis, 6379, "", '"', false, Qualifier::kNone, kServerPool, "", "", "", false},
};

}  // namespace

// The pointer leads into the constant table, so it stays valid for the whole run and must not be
// freed. "Postgres" with a capital finds nothing.
const Dialect* DialectOf(std::string_view kind) {
  for (const Dialect& d : kDialects) {
    if (d.kind == kind) return &d;
  }
  return nullptr;
}

bool Supported(std::string_view kind) { return DialectOf(kind) != nullptr; }

// 0 stands both for SQLite, which has no port, and for an unknown kind.
int DefaultPort(std::string_view kind) {
  const Dialect* d = DialectOf(kind);
  return d ? d->default_port : 0;
}

int EffectivePort(const Spec& spec) { return spec.port > 0 ? spec.port : DefaultPort(spec.kind); }

std::string Address(const Spec& spec) {
  std::string port = std::to_string(EffectivePort(spec));
  // A colon in the host can only mean an IPv6 literal, whose own colons would otherwise run into
  // the port: "::1" with port 0 and kind "postgres" gives "[::1]:5432". The host must therefore
  // not contain a port or brackets.
  if (spec.host.find(':') != std::string::npos) return "[" + spec.host + "]:" + port;
  return spec.host + ":" + port;
}

namespace {

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Works byte by byte, so each byte of a UTF-8 character is escaped separately: "é" becomes
// "%C3%A9". The percent sign is escaped too, so the input must be raw text; passing an escaped
// text would encode it twice.
std::string Escape(std::string_view s, std::string_view keep, bool space_plus) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would make `c >> 4` a negative index into the
  // digits.
  for (unsigned char c : s) {
    if (Unreserved(c) || keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_plus) {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Form encoding of key/value pairs, keys in sorted order (pairs of one key keep their order).
std::string FormEncode(std::vector<std::pair<std::string, std::string>> pairs) {
  // The stable sort matters for SqliteDsn, whose three pairs share the key "_pragma": busy_timeout
  // stays ahead of journal_mode and foreign_keys.
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += EscapeQueryComponent(k) + "=" + EscapeQueryComponent(v);
  }
  return out;
}

}  // namespace

// The three variants differ in the characters kept. User information escapes ':', '/' and '@',
// which delimit it, so "p:a@b" becomes "p%3Aa%40b". A path keeps them, and a query component keeps
// none and writes a space as '+', so "a b&c" becomes "a+b%26c".
std::string EscapeUserInfo(std::string_view s) { return Escape(s, "$&+,;=", false); }
std::string EscapePath(std::string_view s) { return Escape(s, "$&+,/:;=@", false); }
std::string EscapeQueryComponent(std::string_view s) { return Escape(s, "", true); }

std::string PostgresUrl(const Spec& spec) {
  std::string url = "postgresql://" + EscapeUserInfo(spec.user) + ":" + EscapeUserInfo(spec.password) + "@" +
                    Address(spec);
  // Without a database the slash is left out as well, and the query follows the address directly.
  if (!spec.database.empty()) url += "/" + EscapePath(spec.database);
  url += "?" + FormEncode({{"application_name", "quillo"}, {"sslmode", spec.Option("sslmode", "prefer")}});
  return url;
}

std::string MysqlDsn(const Spec& spec) {
  std::string tls = spec.Option("tls", "false");
  // Only these two values add a parameter; any other, including the default "false", leaves TLS
  // out of the text.
  std::string suffix = tls == "true" ? "&tls=true" : tls == "skip-verify" ? "&tls=skip-verify" : "";
  return spec.user + ":" + spec.password + "@tcp(" + Address(spec) + ")/" + spec.database +
         "?parseTime=true&multiStatements=false&charset=utf8mb4&timeout=" + spec.Option("dialTimeoutSecs", "10") +
         "s" + suffix;
}

std::string SqliteDsn(const Spec& spec) {
  std::vector<std::pair<std::string, std::string>> q = {
      {"_pragma", "busy_timeout(5000)"}, {"_pragma", "journal_mode(WAL)"}, {"_pragma", "foreign_keys(ON)"}};
  // "_pragma" sorts before "mode", so the read-only setting ends up last. FormEncode also escapes
  // the parentheses: "busy_timeout(5000)" is written "busy_timeout%285000%29".
  if (spec.Option("readOnly") == "true") q.emplace_back("mode", "ro");
  return "file:" + spec.database + "?" + FormEncode(std::move(q));
}

std::string ClickhouseUrl(const Spec& spec) {
  // User and password travel as query parameters rather than before the host, and are left out
  // when empty.
  std::vector<std::pair<std::string, std::string>> q;
  if (!spec.database.empty()) q.emplace_back("database", spec.database);
  q.emplace_back("dial_timeout", "10s");
  if (!spec.password.empty()) q.emplace_back("password", spec.password);
  bool skip = spec.Option("skipVerify") == "true";
  // Skipping verification only makes sense over TLS, so skipVerify turns on secure even when that
  // option is not set.
  if (spec.Option("secure") == "true" || skip) q.emplace_back("secure", "true");
  if (skip) q.emplace_back("skip_verify", "true");
  if (!spec.user.empty()) q.emplace_back("username", spec.user);
  return "clickhouse://" + Address(spec) + "?" + FormEncode(std::move(q));
}

std::string DriverName(std::string_view kind) {
  const Dialect* d = DialectOf(kind);
  return d ? std::string(d->driver) : "";
}

std::string ConnectionString(const Spec& spec) {
  const Dialect* d = DialectOf(spec.kind);
  if (d == nullptr) return "";
  // There is no default case, so a compiler can warn when a new Engine value is not handled. Redis
  // leaves the switch for the empty text, as it is reached through RedisOptions and not a
  // connection text.
  switch (d->engine) {
    case Engine::kPostgres:
      return PostgresUrl(spec);
    case Engine::kMysql:
      return MysqlDsn(spec);
    case Engine::kClickhouse:
      return ClickhouseUrl(spec);
    case Engine::kSqlite:
      return SqliteDsn(spec);
    case Engine::kRedis:
      break;
  }
  return "";
}

PoolSettings PoolSettingsFor(std::string_view kind) {
  const Dialect* d = DialectOf(kind);
  return d ? d->pool : kServerPool;
}

bool ParseDecimalInt(std::string_view s, long long& out) {
  if (s.empty()) return false;
  std::string_view digits = s;
  if (digits.front() == '+') {  // a leading plus sign is accepted, as the usual integer parsers do
    digits.remove_prefix(1);
    // Without this test "+-5" would pass, because from_chars accepts a minus sign itself. It does
    // not accept a plus, which is why that is removed first.
    if (digits.empty() || digits.front() == '-') return false;
  }
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  // Both tests are needed: the error code catches overflow and text without digits, the end
  // position catches leftovers such as "12s". In that last case `out` has already been set to 12,
  // so it may be used only when the result is true.
  return ec == std::errc() && p == digits.data() + digits.size();
}

std::chrono::seconds QueryTimeoutFor(const Spec& spec) {
  long long n = 0;
  // A missing option, "abc", "0" and "-5" all end in the default of 30 seconds, so the option
  // cannot switch the time-out off.
  if (ParseDecimalInt(spec.Option("queryTimeoutSecs"), n) && n > 0) return std::chrono::seconds(n);
  return std::chrono::seconds(30);
}

}  // namespace quillo::dbconn
