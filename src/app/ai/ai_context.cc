/*
 * Works out what a conversation's tools may reach, from the ids of its terminal session and its
 * database connection. BuildToolContext fills a ToolContext with adapters over the app's stores
 * and managers, and picks the tool names to allow or block. IdentityOf, ConnectionKey and
 * MemoryContext resolve the same two ids for a short description, the memory key and the
 * remembered texts. In all of them a non-empty database id decides alone, then SSH is tried before
 * the local shells. The adapters and closures keep references to the managers, which must
 * therefore outlive every copy of the context.
 */
#include "app/ai/ai_context.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/ai/ai_host.h"
#include "app/session_info.h"
#include "base/format.h"
#include "dbconn/dialect.h"
#include "framework/codec.h"
#include "localshell/run_local.h"
#include "sshconn/errors.h"
#include "sshconn/remote_command.h"
#include "sshconn/tcp_socket.h"
#include "store/record_json.h"

namespace quillo::app {

// BuildToolContext blocks these names for conversations without a database id. They must match the
// tools' own names exactly, and a database tool left out of the list would not be blocked.
const std::vector<std::string> kDbSessionToolNames = {"db_schema",   "db_describe_table", "db_query",
                                                      "redis_command", "get_db_context",    "set_sql"};

namespace {

using aitools::ToolContext;

constexpr std::chrono::seconds kDefaultRun{60};

// Hands over only the command and its time limit, nothing of the conversation's shell; that
// shell's working folder is offered separately through ToolContext::cwd.
class LocalRunner : public aitools::OneShotRunner {
 public:
  base::Result<std::string> Run(const base::Context& ctx, const std::string& command, int seconds) override {
    return localshell::RunLocal(ctx, command, ToolRunLimit(seconds));
  }
};

class MemoryAdapter : public aitools::MemoryStore {
 public:
  explicit MemoryAdapter(store::MemoryStore& store) : store_(store) {}
  base::Result<aitools::MemoryEntry> Add(const std::string& key, const std::string& content) override {
    auto e = store_.Add(key, content);
    if (!e) return base::Fail(e.error());
    return Entry(*e);
  }
  base::Status Delete(const std::string& key, const std::string& id) override { return store_.Delete(key, id); }
  std::vector<aitools::MemoryEntry> List(const std::string& key) override {
    std::vector<aitools::MemoryEntry> out;
    for (const auto& e : store_.List(key)) out.push_back(Entry(e));
    return out;
  }

 private:
  static aitools::MemoryEntry Entry(const store::MemoryEntry& e) {
    base::Json t = store::TimeJson(e.created_at);
    // A time that TimeJson does not render as a string becomes an empty created_at, so readers
    // must accept an entry without a time.
    return {e.id, e.content, t.is_string() ? t.get<std::string>() : std::string()};
  }
  store::MemoryStore& store_;
};

// Holds the connection's id rather than its handle, so the manager looks the connection up anew on
// each call. One closed during the conversation is thus not kept alive by the adapter.
class DatabaseAdapter : public aitools::DatabaseRunner {
 public:
  DatabaseAdapter(dbconn::Manager& db, std::string id, std::string kind)
      : db_(db), id_(std::move(id)), kind_(std::move(kind)) {}

  base::Result<aitools::DBTableStructure> DescribeTable(const base::Context& ctx, const std::string& database,
                                                        const std::string& schema, const std::string& table) override {
    auto st = db_.DescribeTable(ctx, id_, database, schema, table);
    if (!st) return base::Fail(st.error());
    aitools::DBTableStructure out{st->database, st->schema, st->table, {}, st->row_count};
    for (const auto& c : st->columns) {
      // Filled by position: the order must follow DBColumn's members, and swapping two strings or
      // two flags there would still compile.
      out.columns.push_back({c.name, c.type, c.nullable, c.default_value, c.is_primary, c.position});
    }
    return out;
  }
  std::string Kind() override { return kind_; }
  base::Result<aitools::DBQueryResult> Query(const base::Context& ctx, const std::string& sql) override {
    // What the review gate lets through unreviewed runs read-only, so a writing statement behind
    // a reading first word (a data-changing CTE) cannot pass.
    auto r = ReadOnlyStatement(sql) ? db_.QueryReadOnly(ctx, id_, sql) : db_.Query(ctx, id_, sql);
    if (!r) return base::Fail(r.error());
    return CopyResult(*r);
  }
  base::Result<base::Json> RedisCommand(const base::Context& ctx, const std::vector<std::string>& argv) override {
    return db_.RedisCommand(ctx, id_, argv);
  }
  base::Result<std::vector<aitools::DBCatalogNode>> Tables(const base::Context& ctx, const std::string& parent) override {
    return Nodes("table", db_.Tables(ctx, id_, parent));
  }
  // The first catalog level depends on the kind: schemas for Postgres, databases for MySQL and
  // ClickHouse, and for the others directly the tables, asked for with an empty parent.
  base::Result<std::vector<aitools::DBCatalogNode>> Top(const base::Context& ctx) override {
    std::shared_ptr<const dbconn::Handle> h = db_.Get(id_);
    if (h == nullptr) return base::Fail(dbconn::kConnectionNotFound);
    if (h->kind == dbconn::kPostgres) return Nodes("schema", db_.Schemas(ctx, id_));
    if (h->kind == dbconn::kMysql || h->kind == dbconn::kClickhouse) return Nodes("database", db_.Databases(ctx, id_));
    return Nodes("table", db_.Tables(ctx, id_, ""));
  }

 private:
  // The caller's label replaces whatever kind the manager's nodes carry; only name and count are
  // taken over.
  static base::Result<std::vector<aitools::DBCatalogNode>> Nodes(const std::string& kind,
                                                                base::Result<std::vector<dbconn::CatalogNode>> got) {
    if (!got) return base::Fail(got.error());
    std::vector<aitools::DBCatalogNode> out;
    for (const auto& n : *got) out.push_back({kind, n.name, n.count});
    return out;
  }
  dbconn::Manager& db_;
  const std::string id_;
  const std::string kind_;
};

int PortOr(int port, int def) { return port <= 0 ? def : port; }

// "echo $HOME" once per conversation; concurrent first calls wait for the one run.
std::function<std::string()> RemoteHome(std::shared_ptr<aitools::OneShotRunner> runner) {
  // Kept behind a shared_ptr because the returned function is copied along with the ToolContext:
  // all copies must share one flag and one result, and a once_flag cannot be copied.
  struct Once {
    std::once_flag flag;
    std::string home;
  };
  auto once = std::make_shared<Once>();
  return [runner, once] {
    std::call_once(once->flag, [&] {
      // Runs on a background context, so cancelling a turn does not cut it short; its limit is 5
      // seconds. A failed run still uses up the flag, and the home stays empty for the rest of the
      // conversation.
      if (auto out = runner->Run(base::Context::Background(), "echo $HOME", 5)) {
        once->home = std::string(base::TrimSpace(*out));
      }
    });
    return once->home;
  };
}

std::string LocalHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  return "";
}

// The local shell's own working folder, read from its process.
std::function<std::optional<std::string>()> ShellCwd(localshell::Manager& shells, const std::string& id) {
  return [&shells, id]() -> std::optional<std::string> {
    // Looked up on each call, so a shell that has closed gives nullopt. So does a system without
    // /proc, where reading the link fails.
    std::shared_ptr<localshell::Shell> sh = shells.Get(id);
    if (sh == nullptr) return std::nullopt;
    std::optional<pid_t> pid = sh->Pid();
    if (!pid) return std::nullopt;
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/cwd", ec);
    if (ec) return std::nullopt;
    // The result ends in a newline, so a caller has to trim it before using it as a path.
    return p.string() + "\n";
  };
}

}  // namespace

std::chrono::seconds ToolRunLimit(int seconds) { return seconds <= 0 ? kDefaultRun : std::chrono::seconds(seconds); }

// A port of 0 or below counts as 22, so "ann" on "web1" gives "ann@web1:22" whether the port was
// left out or written down, and both share their memories.
std::string SshMemoryKey(const std::string& user, const std::string& host, int port) {
  return user + "@" + host + ":" + std::to_string(PortOr(port, 22));
}

// Also part of the memory key, so changing the format would cut connections off from memories
// saved earlier. Redis leaves out user and database, so every database on one server shares a key.
// For MySQL with user "app", host "h", port 0 and database "shop", the kind is followed by "
// app@h:3306/shop".
std::string DbSummary(const dbconn::Spec& spec) {
  if (spec.kind == dbconn::kRedis) return "redis " + spec.host + ":" + std::to_string(PortOr(spec.port, 6379));
  if (spec.kind == dbconn::kSqlite) return "sqlite " + spec.database;
  int def = 6379;
  if (spec.kind == dbconn::kMysql) def = 3306;
  if (spec.kind == dbconn::kPostgres) def = 5432;
  if (spec.kind == dbconn::kClickhouse) def = 9000;
  return spec.kind + " " + spec.user + "@" + spec.host + ":" + std::to_string(PortOr(spec.port, def)) + "/" +
         spec.database;
}

std::string LoopbackListen(const std::string& listen) {
  // Must come before the digit test, which is true for an empty string and would give an address
  // without a port. Port 0 lets the system pick a free one.
  if (listen.empty()) return "127.0.0.1:0";
  if (std::all_of(listen.begin(), listen.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return "127.0.0.1:" + listen;
  }
  auto hp = sshconn::SplitHostPort(listen);
  if (!hp) return "127.0.0.1:0";
  const std::string& host = hp->first;
  if (host == "127.0.0.1" || host == "localhost" || host == "::1") return listen;
  return "127.0.0.1:" + std::to_string(hp->second);
}

SessionIdentity IdentityOf(const AiParts& parts, const std::string& session_id, const std::string& db_session_id) {
  if (!db_session_id.empty()) {
    std::shared_ptr<const dbconn::Handle> h = parts.databases.Get(db_session_id);
    // A database id whose connection is gone gives an empty identity; it does not fall back to the
    // terminal session.
    if (h == nullptr) return {};
    return {"database", DbSummary(h->spec), ""};
  }
  if (auto s = parts.ssh.Get(session_id)) return {"ssh", s->spec().host, s->spec().user};
  if (parts.shells.Get(session_id)) return {"local", "localhost", LocalUser()};
  return {};
}

// Must build the same keys as BuildToolContext, or memories saved by the tools would not be found
// by MemoryContext. Empty means that there is nothing to remember under.
std::string ConnectionKey(const AiParts& parts, const std::string& session_id, const std::string& db_session_id) {
  if (!db_session_id.empty()) {
    std::shared_ptr<const dbconn::Handle> h = parts.databases.Get(db_session_id);
    return h == nullptr ? "" : "db:" + DbSummary(h->spec);
  }
  if (auto s = parts.ssh.Get(session_id)) return SshMemoryKey(s->spec().user, s->spec().host, s->spec().port);
  if (parts.shells.Get(session_id)) return "local";
  return "";
}

std::vector<std::string> MemoryContext(const AiParts& parts, const std::string& session_id, const std::string& db_session_id) {
  std::string key = ConnectionKey(parts, session_id, db_session_id);
  std::vector<std::string> out;
  if (key.empty()) return out;
  for (const auto& e : parts.memories.List(key)) out.push_back(e.content);
  return out;
}

ToolSetup BuildToolContext(const AiParts& parts, const std::string& session_id, const std::string& db_session_id) {
  ToolSetup setup;
  ToolContext& tc = setup.context;
  tc.session_id = session_id;
  auto memory = std::make_shared<MemoryAdapter>(parts.memories);
  if (!db_session_id.empty()) {
    if (std::shared_ptr<const dbconn::Handle> h = parts.databases.Get(db_session_id)) {
      tc.kind = "database";
      tc.host = DbSummary(h->spec);
      tc.database = std::make_shared<DatabaseAdapter>(parts.databases, db_session_id, h->kind);
      tc.workbench = parts.tools.Workbench(db_session_id);
      tc.connection_key = "db:" + tc.host;
      tc.memory = memory;
    }
    // A database conversation gets a list of allowed names, a terminal one a list of blocked
    // names. The early return also leaves sessions, features and the terminal capabilities unset
    // here.
    std::set<std::string> allowed = {"save_memory", "recall_memory", "delete_memory", "get_db_context"};
    // With the connection gone tc.database is null, and the SQL names are allowed rather than
    // redis_command.
    if (tc.database && tc.database->Kind() == dbconn::kRedis) {
      allowed.insert("redis_command");
    } else {
      allowed.insert({"db_schema", "db_describe_table", "db_query", "set_sql"});
    }
    setup.allowed = std::move(allowed);
    return setup;
  }
  if (std::shared_ptr<sshconn::Session> s = parts.ssh.Get(session_id)) {
    tc.kind = "ssh";
    tc.host = s->spec().host;
    tc.user = s->spec().user;
    tc.runner = parts.tools.Runner(session_id);
    tc.pty_writer = parts.tools.Keyboard(session_id);
    tc.sftp = parts.tools.Files(session_id);
    tc.containers = parts.tools.Containers(session_id);
    // RemoteHome copies the runner pointer now, so tc.runner has to be set first. The command
    // itself waits until a tool first asks for the home folder.
    tc.home_dir = RemoteHome(tc.runner);
    // Captures the id, not the session, so the context does not keep a closed session alive; its
    // scrollback then reads as empty.
    tc.scrollback = [&ssh = parts.ssh, session_id](std::int64_t n) {
      std::shared_ptr<sshconn::Session> live = ssh.Get(session_id);
      return live == nullptr || n <= 0 ? std::string() : live->TerminalContext(n);
    };
    tc.connection_key = SshMemoryKey(tc.user, tc.host, s->spec().port);
    tc.memory = memory;
  } else if (parts.shells.Get(session_id)) {
    tc.kind = "local";
    tc.host = "localhost";
    tc.user = LocalUser();
    tc.runner = std::make_shared<LocalRunner>();
    tc.pty_writer = parts.tools.Keyboard(session_id);
    tc.home_dir = LocalHome;
    tc.scrollback = [&shells = parts.shells, session_id](std::int64_t n) {
      std::shared_ptr<localshell::Shell> live = shells.Get(session_id);
      return live == nullptr || n <= 0 ? std::string() : live->TerminalContext(n);
    };
    tc.cwd = ShellCwd(parts.shells, session_id);
    tc.connection_key = "local";
    tc.memory = memory;
  }
  // Reached even when neither manager knows the session: the kind and connection key are then
  // empty, but these two capabilities are still offered.
  tc.sessions = parts.tools.Sessions();
  tc.features = parts.tools.Features(session_id);
  setup.blocked = std::set<std::string>(kDbSessionToolNames.begin(), kDbSessionToolNames.end());
  return setup;
}

}  // namespace quillo::app
