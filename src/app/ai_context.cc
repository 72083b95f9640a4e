/*
 * Connects the assistant's tools to a live session. BuildToolContext decides whether the ids mean
 * a database, an SSH session or a local shell, and fills a ToolContext with small adapters that
 * turn tool calls into calls on the application's services. Adapters that hold the App look their
 * service up on each call and report an error or no value when it is absent. IdentityOf and
 * ConnectionKey make the same choice in the same order, and the connection key is what remembered
 * facts are filed under. The adapters and callbacks keep plain references to the App or its
 * services, which must outlive them.
 */
#include "app/ai_context.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "app/ai_host.h"
#include "app/app.h"
#include "app/containers_api.h"
#include "app/database_api.h"
#include "app/port_forward_api.h"
#include "app/session_info.h"
#include "app/sessions_api.h"
#include "app/sftp_api.h"
#include "app/sftp_assistant.h"
#include "base/format.h"
#include "dbconn/dialect.h"
#include "framework/codec.h"
#include "localshell/run_local.h"
#include "sshconn/errors.h"
#include "sshconn/remote_command.h"
#include "sshconn/tcp_socket.h"
#include "store/record_json.h"

namespace quillo::app {

// BuildToolContext blocks these names for every conversation that is not about a database.
// Database conversations use an allow list written out there instead, so a new database tool
// concerns both places.
const std::vector<std::string> kDbSessionToolNames = {"db_schema",   "db_describe_table", "db_query",
                                                      "redis_command", "get_db_context",    "set_sql"};

namespace {

using aitools::ToolContext;

constexpr std::chrono::seconds kDefaultRun{60};

// Zero or a negative number means no limit was given and yields 60 seconds; 5 yields 5 seconds.
std::chrono::seconds RunLimit(int seconds) { return seconds <= 0 ? kDefaultRun : std::chrono::seconds(seconds); }

// One command on the session's target through the container service's runner.
base::Result<std::string> RunOnSession(const base::Context& ctx, App& app, const std::string& id,
                                       const std::string& command, std::chrono::milliseconds limit) {
  // Commands for SSH sessions need this service even when they have nothing to do with containers.
  ContainersAPI* containers = app.Service<ContainersAPI>();
  if (containers == nullptr) return base::Fail("command runner is not available");
  return containers->RunOn(ctx, id, command, limit);
}

class SshRunner : public aitools::OneShotRunner {
 public:
  SshRunner(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  base::Result<std::string> Run(const base::Context& ctx, const std::string& command, int seconds) override {
    return RunOnSession(ctx, app_, id_, command, RunLimit(seconds));
  }

 private:
  App& app_;
  const std::string id_;
};

// Takes no session id, as the command is not tied to the shell the user has open; text meant for
// that shell goes through PtyWriter.
class LocalRunner : public aitools::OneShotRunner {
 public:
  base::Result<std::string> Run(const base::Context& ctx, const std::string& command, int seconds) override {
    return localshell::RunLocal(ctx, command, RunLimit(seconds));
  }
};

// Serves SSH and local sessions alike, since WriteInput finds the target by id. The text is passed
// on as it is: no line end is added, so a caller that wants a command to run has to include one.
class PtyWriter : public aitools::PTYWriter {
 public:
  PtyWriter(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  base::Status Write(const std::string& text) override {
    SessionsAPI* sessions = app_.Service<SessionsAPI>();
    if (sessions == nullptr) return base::Fail(sshconn::kSessionNotFound);
    return sessions->WriteInput(id_, text);
  }

 private:
  App& app_;
  const std::string id_;
};

// Tells "the list could not be read" (nullopt) apart from "no sessions are open" (an empty list).
class SessionListAdapter : public aitools::SessionLister {
 public:
  explicit SessionListAdapter(App& app) : app_(app) {}
  std::optional<std::vector<aitools::SessionInfo>> List() override {
    SessionsAPI* sessions = app_.Service<SessionsAPI>();
    if (sessions == nullptr) return std::nullopt;
    auto got = sessions->List();
    if (!got) return std::nullopt;
    std::vector<aitools::SessionInfo> out;
    for (const auto& s : *got) out.push_back({s.id, s.kind, s.host, s.user, s.title});
    return out;
  }

 private:
  App& app_;
};

// Carries out a named feature with JSON arguments for one session. The session is fixed by id_ and
// cannot be chosen through the arguments; the returned text is the report on success, and an
// unknown name is an error.
class FeatureInvoker : public aitools::AppFeatureInvoker {
 public:
  FeatureInvoker(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  base::Result<std::string> Invoke(const std::string& feature, const base::Json& args) override {
    // A missing argument and one of another JSON type both read as an empty string, so the
    // branches below need to handle only the empty case.
    auto text = [&](std::string_view key) {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (feature == "open_sftp") {
      // Success means only that the event was sent; nothing waits for the page to open the
      // browser.
      app_.Emit("app:open-sftp", base::Json{{"sessionId", id_}});
      return std::string("asked the page to open the SFTP browser (app:open-sftp)");
    }
    if (feature == "start_tunnel") {
      std::string remote = text("remote");
      if (remote.empty()) return base::Fail("remote is required");
      PortForwardAPI* forwards = app_.Service<PortForwardAPI>();
      if (forwards == nullptr) return base::Fail("port forwarding is not available");
      std::string listen = LoopbackListen(text("listen"));
      auto view = forwards->AddLocalForward(id_, listen, remote);
      if (!view) return base::Fail(view.error());
      // The listen address comes from the service's answer and not from the request, which may
      // have been empty or rewritten.
      return "started tunnel " + view->listen + " -> " + remote + " (id " + view->id + ")";
    }
    if (feature == "open_container_terminal") {
      ContainersAPI* containers = app_.Service<ContainersAPI>();
      if (containers == nullptr) return base::Fail("docker is not available on this session");
      auto exec = containers->OpenExec(id_, text("containerId"), text("title"), 80, 24);
      if (!exec) return base::Fail(exec.error());
      return std::string("opened a container terminal");
    }
    if (feature == "container_action") return ContainerAction(text("id"), text("action"));
    if (feature == "transfer_file") {
      SftpAPI* sftp = app_.Service<SftpAPI>();
      if (sftp == nullptr) return base::Fail("file transfer is not wired");
      return SftpTransferFeature(*sftp, id_).Run(text("direction"), text("local"), text("remote"));
    }
    return base::Fail("unknown feature " + base::Quote(feature));
  }

 private:
  // Here id names the container, while id_ remains the session. The action is looked up before the
  // service, so a misspelled action is reported as such even where there is no container service.
  // On success the text repeats the request, for example "restart web".
  base::Result<std::string> ContainerAction(const std::string& id, const std::string& action) {
    using Action = base::Status (ContainersAPI::*)(const std::string&, const std::string&);
    // Adding an action takes one more row, provided the method has the same signature of session
    // id and container id.
    static const std::map<std::string, Action> kActions = {{"stop", &ContainersAPI::StopContainer},
                                                           {"start", &ContainersAPI::StartContainer},
                                                           {"remove", &ContainersAPI::RemoveContainer},
                                                           {"restart", &ContainersAPI::RestartContainer}};
    auto run = kActions.find(action);
    if (run == kActions.end()) return base::Fail("unknown container action " + base::Quote(action));
    ContainersAPI* containers = app_.Service<ContainersAPI>();
    if (containers == nullptr) return base::Fail("docker is not available on this session");
    if (auto st = (containers->*run->second)(id_, id); !st) return base::Fail(st.error());
    return action + " " + id;
  }

  App& app_;
  const std::string id_;
};

// A container service record as a generic map with its own JSON keys.
template <typename T>
base::Json AsMap(const T& record) {
  return framework::Codec<T>::Encode(record);
}

// Holds the service by reference and not through the App, because BuildToolContext creates it only
// after that service has said containers are available for the session.
class ContainersAdapter : public aitools::ContainersReader {
 public:
  ContainersAdapter(ContainersAPI& containers, std::string id) : containers_(containers), id_(std::move(id)) {}
  base::Result<base::Json> InspectContainer(const std::string& id) override {
    auto d = containers_.InspectContainer(id_, id);
    if (!d) return base::Fail(d.error());
    return AsMap(*d);
  }
  base::Result<std::vector<base::Json>> ListContainers() override { return Maps(containers_.ListContainers(id_)); }
  base::Result<std::vector<base::Json>> ListImages() override { return Maps(containers_.ListImages(id_)); }

 private:
  // Converts a whole list or passes its error on unchanged, so a failed listing is never mistaken
  // for an empty one.
  template <typename T>
  static base::Result<std::vector<base::Json>> Maps(base::Result<std::vector<T>> got) {
    if (!got) return base::Fail(got.error());
    std::vector<base::Json> out;
    for (const auto& r : *got) out.push_back(AsMap(r));
    return out;
  }
  ContainersAPI& containers_;
  const std::string id_;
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
    // The time goes through the store's own JSON form so that both show it alike; a time whose
    // JSON form is not a string becomes an empty text.
    base::Json t = store::TimeJson(e.created_at);
    return {e.id, e.content, t.is_string() ? t.get<std::string>() : std::string()};
  }
  store::MemoryStore& store_;
};

// A query result for the tools: the database layer's own and the page's reported one have
// the same fields.
template <typename QueryResult>
aitools::DBQueryResult CopyResult(const QueryResult& r) {
  aitools::DBQueryResult out;
  for (const auto& c : r.columns) out.columns.push_back({c.name, c.type});
  out.rows = r.rows;
  out.rows_returned = r.rows_returned;
  out.affected = r.affected;
  out.message = r.message;
  out.truncated = r.truncated;
  out.elapsed_ms = r.elapsed_ms;
  return out;
}

// Binds the database tools to one connection id. The kind is fixed when the adapter is made,
// whereas Top fetches the handle again and so notices a connection that has gone since.
class DatabaseAdapter : public aitools::DatabaseRunner {
 public:
  DatabaseAdapter(dbconn::Manager& db, std::string id, std::string kind)
      : db_(db), id_(std::move(id)), kind_(std::move(kind)) {}

  base::Result<aitools::DBTableStructure> DescribeTable(const base::Context& ctx, const std::string& database,
                                                        const std::string& schema, const std::string& table) override {
    auto st = db_.DescribeTable(ctx, id_, database, schema, table);
    if (!st) return base::Fail(st.error());
    aitools::DBTableStructure out{st->database, st->schema, st->table, {}, st->row_count};
    // Columns are copied field by field in positional order, so a change to either column struct
    // has to be matched here.
    for (const auto& c : st->columns) {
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
  // The top level differs by driver: schemas for Postgres, databases for MySQL and ClickHouse, and
  // for the rest the tables themselves, asked for with an empty parent. The label passed to Nodes
  // tells the model what it may hand back as the parent of the next listing.
  base::Result<std::vector<aitools::DBCatalogNode>> Top(const base::Context& ctx) override {
    std::shared_ptr<const dbconn::Handle> h = db_.Get(id_);
    if (h == nullptr) return base::Fail(dbconn::kConnectionNotFound);
    if (h->kind == dbconn::kPostgres) return Nodes("schema", db_.Schemas(ctx, id_));
    if (h->kind == dbconn::kMysql || h->kind == dbconn::kClickhouse) return Nodes("database", db_.Databases(ctx, id_));
    return Nodes("table", db_.Tables(ctx, id_, ""));
  }

 private:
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

class Workbench : public aitools::DBWorkbench {
 public:
  Workbench(App& app, std::string id) : app_(app), id_(std::move(id)) {}
  // Sends the statement to the page and returns at once. Ok therefore does not mean that the
  // editor has changed or, with run set, that the statement has succeeded.
  base::Status SetSQL(const base::Context&, const std::string& sql, bool run) override {
    app_.Emit("dbview:" + id_ + ":set-sql", base::Json{{"sql", sql}, {"run", run}});
    return base::Ok();
  }
  // Translates the page's last report into the tools' own types, leaving unset what the report
  // does not hold.
  std::optional<aitools::DBViewSnapshot> View() override {
    DatabaseAPI* dbs = app_.Service<DatabaseAPI>();
    if (dbs == nullptr) return std::nullopt;
    DBViewReport r = dbs->View(id_);
    aitools::DBViewSnapshot s;
    s.sql = r.sql;
    s.last_error = r.last_error;
    s.redis_db = static_cast<int>(r.redis_db);
    s.redis_key = r.redis_key;
    if (r.selected_table) s.selected_table = aitools::DBTableRef{r.selected_table->database, r.selected_table->schema, r.selected_table->table};
    if (r.last_result) {
      s.last_result = CopyResult(*r.last_result);
    }
    if (r.redis_value) {
      const DBRedisValue& v = *r.redis_value;
      // A JSON null becomes an absent value, so tools have one way to test for "no value".
      s.redis_value = aitools::DBRedisValue{v.db, v.key, v.type, v.ttl, v.size, v.value.is_null() ? std::nullopt : std::optional<base::Json>(v.value), v.truncated};
    }
    // A report with nothing to show counts as no view at all. The Redis database number is
    // deliberately not part of the test: a report holding only redis_db = 3 still gives nullopt.
    if (s.sql.empty() && s.last_error.empty() && !s.selected_table && !s.last_result && s.redis_key.empty() &&
        !s.redis_value) {
      return std::nullopt;
    }
    return s;
  }

 private:
  App& app_;
  const std::string id_;
};

// A port of zero or below stands for "not set": PortOr(0, 22) is 22 and PortOr(2222, 22) is 2222.
int PortOr(int port, int def) { return port <= 0 ? def : port; }

// "echo $HOME" once per conversation; concurrent first calls wait for the one run.
std::function<std::string()> RemoteHome(App& app, const std::string& id) {
  struct Once {
    std::once_flag flag;
    std::string home;
  };
  // Held by shared pointer because std::function may be copied; all copies then share one flag and
  // one result.
  auto once = std::make_shared<Once>();
  return [&app, id, once] {
    std::call_once(once->flag, [&] {
      // Runs under the background context, not a caller's, since the result is shared and one
      // canceled caller must not spoil it for the others; the five seconds are what bounds it. A
      // run that returns an error also uses up the flag, and the home then stays empty.
      if (auto out = RunOnSession(base::Context::Background(), app, id, "echo $HOME", std::chrono::seconds(5))) {
        once->home = std::string(base::TrimSpace(*out));
      }
    });
    return once->home;
  };
}

// An unset and an empty HOME give the same answer, an empty string.
std::string LocalHome() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  return "";
}

// The local shell's own working folder, read from its process.
std::function<std::optional<std::string>()> ShellCwd(App& app, const std::string& id) {
  return [&app, id]() -> std::optional<std::string> {
    // The shell is looked up on each call, so the folder follows the user's cd and a closed shell
    // gives nullopt.
    std::shared_ptr<localshell::Shell> sh = app.shells().Get(id);
    if (sh == nullptr) return std::nullopt;
    std::optional<pid_t> pid = sh->Pid();
    if (!pid) return std::nullopt;
    std::error_code ec;
    // Linux shows a process's working folder as this link. The error_code form is used so that a
    // process that has just ended, or a system without /proc, gives nullopt and not an exception.
    auto p = std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/cwd", ec);
    if (ec) return std::nullopt;
    // The line end makes the answer look like the output of pwd.
    return p.string() + "\n";
  };
}

}  // namespace

// The default port is filled in so that one host has one key: port 0 and port 22 both give
// "root@web1:22". Facts are filed under this text, so a change to its form would leave earlier
// ones unfound.
std::string SshMemoryKey(const std::string& user, const std::string& host, int port) {
  return user + "@" + host + ":" + std::to_string(PortOr(port, 22));
}

// Serves both as the description of the connection and, behind "db:", as its memory key, so a
// change of wording also cuts a connection off from its remembered facts. With an unset port, a
// Postgres connection of user app to shop on db1 ends in "app@db1:5432/shop".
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

// A database id takes precedence. If its connection is gone the identity is empty; the session id
// is not tried instead, so a database conversation never turns into a shell one.
SessionIdentity IdentityOf(App& app, const std::string& session_id, const std::string& db_session_id) {
  if (!db_session_id.empty()) {
    std::shared_ptr<const dbconn::Handle> h = app.databases().Get(db_session_id);
    if (h == nullptr) return {};
    return {"database", DbSummary(h->spec), ""};
  }
  if (auto s = app.ssh().Get(session_id)) return {"ssh", s->spec().host, s->spec().user};
  if (app.shells().Get(session_id)) return {"local", "localhost", LocalUser()};
  return {};
}

// Has to give the same text as the connection_key set in BuildToolContext; otherwise facts saved
// under one key would not be found under the other. All local shells share the key "local", and an
// empty key means there is nothing to file facts under.
std::string ConnectionKey(App& app, const std::string& session_id, const std::string& db_session_id) {
  if (!db_session_id.empty()) {
    std::shared_ptr<const dbconn::Handle> h = app.databases().Get(db_session_id);
    return h == nullptr ? "" : "db:" + DbSummary(h->spec);
  }
  if (auto s = app.ssh().Get(session_id)) return SshMemoryKey(s->spec().user, s->spec().host, s->spec().port);
  if (app.shells().Get(session_id)) return "local";
  return "";
}

std::vector<std::string> MemoryContext(App& app, const std::string& session_id, const std::string& db_session_id) {
  std::string key = ConnectionKey(app, session_id, db_session_id);
  std::vector<std::string> out;
  // Stops here so that facts are never looked up under an empty key.
  if (key.empty()) return out;
  for (const auto& e : app.memory_store().List(key)) out.push_back(e.content);
  return out;
}

// Sets up the tools for one conversation. A database conversation gets an allow list, any other a
// block list. If no live session has the given id, the kind stays empty and there is no runner or
// memory, but the session list and the features are still provided.
ToolSetup BuildToolContext(App& app, const std::string& session_id, const std::string& db_session_id) {
  ToolSetup setup;
  ToolContext& tc = setup.context;
  tc.session_id = session_id;
  // Made once here but assigned only in the branches that also set connection_key, so the tools
  // never have a store without a key.
  auto memory = std::make_shared<MemoryAdapter>(app.memory_store());
  if (!db_session_id.empty()) {
    if (std::shared_ptr<const dbconn::Handle> h = app.databases().Get(db_session_id)) {
      tc.kind = "database";
      tc.host = DbSummary(h->spec);
      tc.database = std::make_shared<DatabaseAdapter>(app.databases(), db_session_id, h->kind);
      tc.workbench = std::make_shared<Workbench>(app, db_session_id);
      tc.connection_key = "db:" + tc.host;
      tc.memory = memory;
    }
    // Stands outside the check for a live handle: even when the connection is gone, the
    // conversation stays limited to database and memory tools.
    std::set<std::string> allowed = {"save_memory", "recall_memory", "delete_memory", "get_db_context"};
    // The adapter is null when the handle was not found, so it is tested before Kind is asked.
    if (tc.database && tc.database->Kind() == dbconn::kRedis) {
      allowed.insert("redis_command");
    } else {
      allowed.insert({"db_schema", "db_describe_table", "db_query", "set_sql"});
    }
    setup.allowed = std::move(allowed);
    return setup;
  }
  if (std::shared_ptr<sshconn::Session> s = app.ssh().Get(session_id)) {
    tc.kind = "ssh";
    tc.host = s->spec().host;
    tc.user = s->spec().user;
    tc.runner = std::make_shared<SshRunner>(app, session_id);
    tc.pty_writer = std::make_shared<PtyWriter>(app, session_id);
    if (SftpAPI* sftp = app.Service<SftpAPI>()) tc.sftp = std::make_shared<SftpReader>(*sftp, session_id);
    ContainersAPI* containers = app.Service<ContainersAPI>();
    if (containers != nullptr) {
      // An error while checking counts the same as "no": the session simply gets no container
      // reader.
      if (auto yes = containers->Available(session_id); yes && *yes) {
        tc.containers = std::make_shared<ContainersAdapter>(*containers, session_id);
      }
    }
    // Only prepares the lookup; the remote command runs when a tool first asks for the home
    // folder.
    tc.home_dir = RemoteHome(app, session_id);
    // Captures the id and not the session pointer, so a long conversation does not keep a closed
    // session alive. Once it has closed, or for n of zero or less, the text is empty.
    tc.scrollback = [&app, session_id](std::int64_t n) {
      std::shared_ptr<sshconn::Session> live = app.ssh().Get(session_id);
      return live == nullptr || n <= 0 ? std::string() : live->TerminalContext(n);
    };
    tc.connection_key = SshMemoryKey(tc.user, tc.host, s->spec().port);
    tc.memory = memory;
  } else if (app.shells().Get(session_id)) {
    tc.kind = "local";
    tc.host = "localhost";
    tc.user = LocalUser();
    tc.runner = std::make_shared<LocalRunner>();
    tc.pty_writer = std::make_shared<PtyWriter>(app, session_id);
    tc.home_dir = LocalHome;
    tc.scrollback = [&app, session_id](std::int64_t n) {
      std::shared_ptr<localshell::Shell> live = app.shells().Get(session_id);
      return live == nullptr || n <= 0 ? std::string() : live->TerminalContext(n);
    };
    tc.cwd = ShellCwd(app, session_id);
    tc.connection_key = "local";
    tc.memory = memory;
  }
  // Reached by SSH, local and unknown sessions alike; the database branch has already returned, so
  // its tools get neither of these.
  tc.sessions = std::make_shared<SessionListAdapter>(app);
  tc.features = std::make_shared<FeatureInvoker>(app, session_id);
  setup.blocked = std::set<std::string>(kDbSessionToolNames.begin(), kDbSessionToolNames.end());
  return setup;
}

}  // namespace quillo::app
