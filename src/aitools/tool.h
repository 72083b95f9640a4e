// The session tools' contract: the Tool interface, the per-conversation ToolContext with the
// capabilities a session offers, the records handed across those capabilities, and the
// Registry that holds the tools in their fixed order.
//
// A tool is stateless: everything a call needs arrives in its arguments and its (copied)
// ToolContext. Capabilities are shared by the calls of one conversation and must be safe
// for concurrent use. The Registry is filled once at start and only read afterwards, so it
// needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace quillo::aitools {

struct SessionInfo {
  std::string id, kind, host, user, title;
};

struct MemoryEntry {
  std::string id;
  std::string content;
  std::string created_at;  // RFC 3339 with fractional seconds
};

struct DBCatalogNode {
  std::string kind;  // "schema", "database" or "table"
  std::string name;
  std::int64_t count = 0;
};

struct DBTableRef {
  std::string database, schema, table;
};

struct DBColumn {
  std::string name, type;
  bool nullable = false;
  std::string default_value;
  bool is_primary = false;
  int position = 0;
};

struct DBTableStructure {
  std::string database, schema, table;
  std::vector<DBColumn> columns;
  std::int64_t row_count = 0;
};

struct DBQueryColumn {
  std::string name, type;
};

struct DBQueryResult {
  std::vector<DBQueryColumn> columns;
  std::vector<std::vector<base::Json>> rows;
  std::int64_t rows_returned = 0;
  std::int64_t affected = 0;
  std::string message;
  bool truncated = false;
  std::int64_t elapsed_ms = 0;
};

struct DBRedisValue {
  int db = 0;
  std::string key, type;
  std::int64_t ttl = 0;
  std::int64_t size = 0;
  std::optional<base::Json> value;
  bool truncated = false;
};

struct DBViewSnapshot {
  std::string driver, sql;
  std::optional<DBTableRef> selected_table;
  std::optional<DBQueryResult> last_result;
  std::string last_error;
  int redis_db = 0;
  std::string redis_key;
  std::optional<DBRedisValue> redis_value;
};

base::Json ToJson(const SessionInfo& v);
base::Json ToJson(const MemoryEntry& v);
base::Json ToJson(const DBCatalogNode& v);
base::Json ToJson(const DBTableStructure& v);
base::Json ToJson(const DBQueryResult& v);
base::Json ToJson(const DBViewSnapshot& v);

// Runs one command to completion on the session's host; seconds <= 0 means 60.
class OneShotRunner {
 public:
  virtual ~OneShotRunner() = default;
  // A command still running when `ctx` ends is stopped where the runner can stop it.
  virtual base::Result<std::string> Run(const base::Context& ctx, const std::string& command, int seconds) = 0;
};

class PTYWriter {
 public:
  virtual ~PTYWriter() = default;
  virtual base::Status Write(const std::string& text) = 0;
};

class SFTPReader {
 public:
  virtual ~SFTPReader() = default;
  virtual base::Result<std::string> ReadText(const std::string& path) = 0;
  virtual base::Status WriteText(const std::string& path, const std::string& content) = 0;
};

class ContainersReader {
 public:
  virtual ~ContainersReader() = default;
  virtual base::Result<base::Json> InspectContainer(const std::string& id) = 0;
  virtual base::Result<std::vector<base::Json>> ListContainers() = 0;
  virtual base::Result<std::vector<base::Json>> ListImages() = 0;
};

class SessionLister {
 public:
  virtual ~SessionLister() = default;
  // nullopt when listing fails.
  virtual std::optional<std::vector<SessionInfo>> List() = 0;
};

class AppFeatureInvoker {
 public:
  virtual ~AppFeatureInvoker() = default;
  virtual base::Result<std::string> Invoke(const std::string& feature, const base::Json& args) = 0;
};

class DatabaseRunner {
 public:
  virtual ~DatabaseRunner() = default;
  virtual base::Result<DBTableStructure> DescribeTable(const base::Context& ctx, const std::string& database,
                                                       const std::string& schema, const std::string& table) = 0;
  virtual std::string Kind() = 0;
  virtual base::Result<DBQueryResult> Query(const base::Context& ctx, const std::string& sql) = 0;
  virtual base::Result<base::Json> RedisCommand(const base::Context& ctx, const std::vector<std::string>& argv) = 0;
  virtual base::Result<std::vector<DBCatalogNode>> Tables(const base::Context& ctx, const std::string& parent) = 0;
  virtual base::Result<std::vector<DBCatalogNode>> Top(const base::Context& ctx) = 0;
};

class DBWorkbench {
 public:
  virtual ~DBWorkbench() = default;
  virtual base::Status SetSQL(const base::Context& ctx, const std::string& sql, bool run) = 0;
  virtual std::optional<DBViewSnapshot> View() = 0;
};

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;
  virtual base::Result<MemoryEntry> Add(const std::string& key, const std::string& content) = 0;
  virtual base::Status Delete(const std::string& key, const std::string& id) = 0;
  virtual std::vector<MemoryEntry> List(const std::string& key) = 0;
};

struct ToolContext {
  std::string session_id;
  std::string kind;  // "ssh", "local", "database" or empty
  std::string host;
  std::string user;
  std::shared_ptr<OneShotRunner> runner;
  std::shared_ptr<PTYWriter> pty_writer;
  std::shared_ptr<SFTPReader> sftp;
  std::shared_ptr<ContainersReader> containers;
  std::shared_ptr<SessionLister> sessions;
  std::shared_ptr<AppFeatureInvoker> features;
  std::shared_ptr<DatabaseRunner> database;
  std::shared_ptr<DBWorkbench> workbench;
  std::function<std::string()> home_dir;
  std::function<std::string(std::int64_t n)> scrollback;
  // The shell's own working folder where the session can tell (a local shell's process).
  std::function<std::optional<std::string>()> cwd;
  std::string connection_key;
  std::shared_ptr<MemoryStore> memory;

  std::string HomeDir() const { return home_dir ? home_dir() : std::string(); }
};

class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string Description() const = 0;
  // A new JSON Schema object on every call.
  virtual base::Json InputSchema() const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::string> Run(const base::Context& ctx, std::string_view args, ToolContext tc) const = 0;
};

class Registry {
 public:
  // A second tool of the same name replaces the first and keeps its position.
  void Register(std::shared_ptr<const Tool> tool);
  std::vector<std::shared_ptr<const Tool>> All() const;
  // "unknown tool %q" for a name not registered; empty arguments become "{}".
  base::Result<std::string> Run(const base::Context& ctx, std::string_view name, std::string_view args,
                                const ToolContext& tc) const;

 private:
  std::map<std::string, std::shared_ptr<const Tool>, std::less<>> tools_;
  std::vector<std::string> order_;
};

// The 21 session tools in their fixed order.
Registry NewRegistry();

}  // namespace quillo::aitools
