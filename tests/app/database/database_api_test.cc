// DatabaseAPI through App's bindings, as the page calls it: saved connections and their
// passwords, saved and direct opens against the real servers, the view reports with their
// cuts, and SaveTextFile through the headless host's scripted dialogs.
#include "app/database/database_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/api/product_services.h"
#include "app/app.h"
#include "base/context.h"
#include "base/files.h"
#include "base/http.h"
#include "dbconn/redis_client.h"
#include "framework/method_id.h"
#include "framework/serve_host.h"
#include "testing/servers.h"

namespace quillo::app {
namespace {

using base::Json;

class DatabaseApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillo-dbapi-test.XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    setenv("XDG_DATA_HOME", (dir_ + "/data").c_str(), 1);
    app_ = std::make_unique<App>(ProductServices());
    ASSERT_TRUE(app_->Bind(bindings_));
    api_ = app_->Service<DatabaseAPI>();
    ASSERT_NE(api_, nullptr);
  }
  void TearDown() override {
    app_->databases().CloseAll();
    app_.reset();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  base::Result<Json> Call(std::string_view method, Json args) {
    return bindings_.CallJson(framework::MethodId("DatabaseAPI", method), args);
  }
  Json Ok(std::string_view method, Json args) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? *r : Json();
  }
  std::string Err(std::string_view method, Json args) {
    auto r = Call(method, std::move(args));
    EXPECT_FALSE(r) << method << " succeeded: " << (r ? base::JsonCompact(*r) : "");
    return r ? "" : r.error().message();
  }
  // A braced list is always the argument list: nlohmann's `Json{x}` is [x] under GCC but a
  // copy of x under clang.
  static Json Args(std::initializer_list<Json> args) {
    Json list = Json::array();
    for (const Json& a : args) list.push_back(a);
    return list;
  }
  Json Ok(std::string_view method, std::initializer_list<Json> args) { return Ok(method, Args(args)); }
  std::string Err(std::string_view method, std::initializer_list<Json> args) { return Err(method, Args(args)); }
  std::string ReadData(const std::string& name) {
    auto r = base::ReadFile(app_->data_dir() + "/" + name);
    return r ? *r : "";
  }
  std::string SqliteFile(const std::string& name) { return dir_ + "/" + name + ".db"; }

  // A saved-connection record and its password for a server of scripts/servers.sh, or
  // null when the server is not running (the caller skips).
  struct Server {
    Json conn;
    std::string password;
  };
  std::optional<Server> ServerOf(const std::string& kind, const std::string& prefix) {
    std::string port = testing::EnvOr((prefix + "_PORT").c_str());
    if (port.empty()) return std::nullopt;
    Json c = {{"name", kind + " test"},
              {"kind", kind},
              {"host", testing::EnvOr((prefix + "_HOST").c_str(), "127.0.0.1")},
              {"port", std::stoi(port)},
              {"user", testing::EnvOr((prefix + "_USER").c_str())},
              {"database", testing::EnvOr((prefix + "_DATABASE").c_str())}};
    return Server{c, testing::EnvOr((prefix + "_PASSWORD").c_str())};
  }

  std::string dir_;
  std::unique_ptr<App> app_;
  framework::Bindings bindings_;
  DatabaseAPI* api_ = nullptr;
};

#define REQUIRE_SERVER(var, kind, prefix)                                                  \
  auto var = ServerOf(kind, prefix);                                                       \
  if (!var) {                                                                              \
    if (testing::UnderCI()) FAIL() << prefix "_PORT is not set (test server missing)";     \
    GTEST_SKIP() << prefix "_PORT is not set: start the test servers (scripts/servers.sh)"; \
  }

TEST_F(DatabaseApiTest, SavedConnectionsKeepPasswordsInTheCredentialStoreOnly) {
  const std::string pw = "pw-\"quoted\"-<&>";
  Json saved = Ok("Save", {{{"name", "local"}, {"kind", "sqlite"}, {"database", SqliteFile("a")}}, pw});
  const std::string id = saved["id"];
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(saved.contains("password"));
  EXPECT_FALSE(saved.contains("host")) << "empty members are left out";
  EXPECT_NE(saved["createdAt"], "0001-01-01T00:00:00Z");

  // Neither file holds the password in the clear; the secret sits under its key.
  EXPECT_EQ(ReadData("databases.json").find("pw-"), std::string::npos);
  const std::string secrets = ReadData("secrets.json");
  EXPECT_NE(secrets.find("\"secret:db:" + id + "\""), std::string::npos) << secrets;
  EXPECT_EQ(secrets.find("pw-"), std::string::npos);
  EXPECT_EQ(*app_->credential_store().GetSecret("db:" + id), pw);

  // A new connection with no password stores no secret.
  Json bare = Ok("Save", {{{"name", "bare"}, {"kind", "sqlite"}, {"database", SqliteFile("b")}}, ""});
  Json list = Ok("List", Json::array());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id);
  EXPECT_EQ(list[0]["hasPassword"], true);
  EXPECT_EQ(list[1]["hasPassword"], false);
  EXPECT_EQ(ReadData("secrets.json").find(bare["id"].get<std::string>()), std::string::npos);

  // Saving an existing connection with an empty password keeps the stored one and the
  // creation time; a non-empty one replaces it.
  Json edited = saved;
  edited["name"] = "renamed";
  edited["createdAt"] = "2001-01-01T00:00:00Z";
  Json again = Ok("Save", {edited, ""});
  EXPECT_EQ(again["createdAt"], saved["createdAt"]);
  EXPECT_EQ(*app_->credential_store().GetSecret("db:" + id), pw);
  Json got = Ok("Get", {id});
  EXPECT_EQ(got["name"], "renamed");
  EXPECT_EQ(got["hasPassword"], true);
  Ok("Save", {edited, "other"});
  EXPECT_EQ(*app_->credential_store().GetSecret("db:" + id), "other");

  // Delete removes the record and its secret; a missing id is no error.
  EXPECT_TRUE(Ok("Delete", {id}).is_null());
  EXPECT_EQ(Err("Get", {id}), "not found");
  EXPECT_EQ(*app_->credential_store().GetSecret("db:" + id), "");
  Ok("Delete", {id});
  Ok("Delete", {"never-saved"});

  // A page model's zero times are the unset time; a time that is not one is refused.
  Json fresh = {{"id", ""}, {"name", "n"}, {"kind", "sqlite"}, {"createdAt", "0001-01-01T00:00:00.000Z"},
                {"updatedAt", "0001-01-01T00:00:00.000Z"}};
  EXPECT_NE(Ok("Save", {fresh, ""})["createdAt"], "0001-01-01T00:00:00Z");
  fresh["createdAt"] = "yesterday";
  EXPECT_NE(Err("Save", {fresh, ""}).find("createdAt"), std::string::npos);
}

TEST_F(DatabaseApiTest, StoreErrorsAreReturned) {
  ASSERT_TRUE(base::WriteFileAtomic(app_->data_dir() + "/databases.json", "{broken", 0600));
  for (const char* method : {"List"}) EXPECT_FALSE(Err(method, Json::array()).empty());
  EXPECT_FALSE(Err("Get", {"x"}).empty());
  EXPECT_FALSE(Err("Open", {"x"}).empty());
  EXPECT_FALSE(Err("Delete", {"x"}).empty());
  EXPECT_FALSE(Err("Save", {{{"name", "n"}, {"kind", "sqlite"}}, "pw"}).empty());
  EXPECT_EQ(ReadData("databases.json"), "{broken") << "a file that does not decode is never overwritten";
  EXPECT_EQ(ReadData("secrets.json"), "") << "no secret without its connection";
}

TEST_F(DatabaseApiTest, SqliteSessionThroughCatalogueStatementsAndCellEdits) {
  Json saved = Ok("Save", {{{"name", "notes db"}, {"kind", "sqlite"}, {"database", SqliteFile("notes")}}, ""});
  Json session = Ok("Open", {saved["id"]});
  EXPECT_EQ(session["kind"], "sqlite");
  EXPECT_EQ(session["name"], "notes db");
  const std::string sid = session["id"];

  Json created = Ok("Query", {sid, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT, price DECIMAL(20,2))"});
  EXPECT_FALSE(created.contains("rows")) << created;
  EXPECT_FALSE(created.contains("columns")) << created;
  Ok("Query", {sid, "INSERT INTO notes VALUES (1, 'one', 1.50), (9007199254740993, 'big', 2)"});

  Json tables = Ok("Tables", {sid, ""});
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["name"], "notes");
  EXPECT_TRUE(Ok("Schemas", {sid}).is_array());

  Json desc = Ok("DescribeTable", {sid, "", "", "notes"});
  EXPECT_EQ(desc["table"], "notes");
  ASSERT_EQ(desc["columns"].size(), 3u);
  EXPECT_EQ(desc["columns"][0], (Json{{"name", "id"}, {"type", "INTEGER"}, {"nullable", true}, {"isPrimary", true},
                                      {"position", 0}}))
      << desc;
  EXPECT_EQ(desc["rowCount"], 2);

  Json rows = Ok("Query", {sid, "SELECT id, body FROM notes ORDER BY body"});
  EXPECT_EQ(rows["columns"], (Json{{{"name", "id"}, {"type", "INTEGER"}}, {{"name", "body"}, {"type", "TEXT"}}}));
  // An integer past 2^53 reaches the page as text, so it can address its row again.
  EXPECT_EQ(rows["rows"], (Json{{"9007199254740993", "big"}, {1, "one"}}));
  EXPECT_EQ(rows["rowsReturned"], 2);
  EXPECT_FALSE(rows.contains("truncated"));

  Ok("UpdateCell", {sid, {{"table", "notes"}}, {{"column", "id"}, {"type", "INTEGER"}, {"value", "9007199254740993"}},
                    {{"column", "body"}, {"type", "TEXT"}, {"value", "edited"}}});
  EXPECT_EQ(Ok("Query", {sid, "SELECT body FROM notes WHERE id = 9007199254740993"})["rows"], (Json{{"edited"}}));
  EXPECT_EQ(Err("UpdateCell", {sid, {{"table", "notes"}}, {{"column", "id"}, {"value", 42}},
                               {{"column", "body"}, {"value", "x"}}}),
            "row not found (it may have been deleted)");
  EXPECT_EQ(Err("Query", {sid, "SELECT nope FROM notes"}).empty(), false);

  // Redis operations on a SQL session, and every call once the session is closed.
  EXPECT_EQ(Err("RedisDBs", {sid}), "operation only supported for redis");
  Ok("Close", {sid});
  Ok("Close", {sid});
  for (const auto& [method, args] : std::vector<std::pair<const char*, Json>>{
           {"Databases", {sid}},
           {"Tables", {sid, ""}},
           {"DescribeTable", {sid, "", "", "notes"}},
           {"Query", {sid, "SELECT 1"}},
           {"UpdateCell", {sid, {{"table", "notes"}}, {{"column", "id"}, {"value", 1}}, {{"column", "body"}, {"value", "x"}}}},
           {"RedisScan", {sid, 0, 0}},
           {"RedisValue", {sid, 0, "k"}},
       }) {
    EXPECT_EQ(Err(method, args), "database connection not found") << method;
  }
}

TEST_F(DatabaseApiTest, OpenErrorsAndTheConnectionLimit) {
  EXPECT_EQ(Err("Open", {"no-such-id"}), "not found");
  EXPECT_NE(Err("OpenDirect", {{{"kind", "oracle"}}}).find("unsupported database kind"), std::string::npos);

  std::vector<std::string> open;
  for (int i = 0; i < 8; ++i) {
    Json s = Ok("OpenDirect", {{{"kind", "sqlite"}, {"database", SqliteFile("limit" + std::to_string(i))}}});
    EXPECT_EQ(s["name"], SqliteFile("limit" + std::to_string(i))) << "a direct session is named by its database";
    open.push_back(s["id"]);
  }
  Json spec = {{"kind", "sqlite"}, {"database", SqliteFile("ninth")}};
  EXPECT_EQ(Err("OpenDirect", {spec}), "too many open database connections");
  Ok("Close", {open.back()});
  Ok("OpenDirect", {spec});
}

TEST_F(DatabaseApiTest, PostgresSavedOpenUsesTheStoredPasswordAndTestNeverFails) {
  REQUIRE_SERVER(pg, "postgres", "QUILLO_PG");
  Json saved = Ok("Save", {pg->conn, pg->password});
  // Test of the edited connection with an empty password field uses the stored password.
  Json t = Ok("Test", {saved, ""});
  EXPECT_EQ(t["ok"], true) << t;
  EXPECT_TRUE(t["message"].get<std::string>().starts_with("connected (")) << t;
  EXPECT_FALSE(t.contains("fingerprint"));

  Json session = Ok("Open", {saved["id"]});
  EXPECT_EQ(session["kind"], "postgres");
  const std::string sid = session["id"];
  Json big = Ok("Query", {sid, "SELECT g, g::numeric / 3 AS third FROM generate_series(1, 1005) g"});
  EXPECT_EQ(big["rows"].size(), 1000u);
  EXPECT_EQ(big["truncated"], true);
  EXPECT_EQ(big["rows"][2], (Json{3, "1.00000000000000000000"})) << "decimals stay text";
  EXPECT_FALSE(Ok("Databases", {sid}).empty());

  // A wrong password: the open fails with the server's error, Test reports it inside.
  Ok("Save", {saved, "wrong-password"});
  std::string err = Err("Open", {saved["id"]});
  EXPECT_NE(err.find("password authentication failed"), std::string::npos) << err;
  t = Ok("Test", {saved, ""});
  EXPECT_EQ(t["ok"], false);
  EXPECT_EQ(t["message"], err);
  Json unreachable = pg->conn;
  unreachable["port"] = 1;
  t = Ok("Test", {unreachable, pg->password});
  EXPECT_EQ(t["ok"], false);
  EXPECT_FALSE(t["message"].get<std::string>().empty());
}

TEST_F(DatabaseApiTest, MysqlAndClickhouseOpenAndQuery) {
  REQUIRE_SERVER(my, "mysql", "QUILLO_MYSQL");
  REQUIRE_SERVER(ch, "clickhouse", "QUILLO_CH");
  struct Case {
    Server server;
    const char* sql;
    Json want;
  } cases[] = {
      {*my, "SELECT 12345678901234567890.5 AS d, 'x' AS s", Json::array({Json{"12345678901234567890.5", "x"}})},
      {*ch, "SELECT toUInt64(18446744073709551615) AS u, 'x' AS s", Json::array({Json{"18446744073709551615", "x"}})},
  };
  for (auto& c : cases) {
    const std::string kind = c.server.conn["kind"];
    Json saved = Ok("Save", {c.server.conn, c.server.password});
    Json session = Ok("Open", {saved["id"]});
    EXPECT_EQ(session["kind"], kind);
    Json r = Ok("Query", {session["id"], c.sql});
    EXPECT_EQ(r["rows"], c.want) << kind;
    EXPECT_FALSE(Ok("Databases", {session["id"]}).empty()) << kind;
    Ok("Close", {session["id"]});
  }
}

TEST_F(DatabaseApiTest, RedisSessionBrowsesValues) {
  QUILLO_REQUIRE_ENV(port, "QUILLO_REDIS_PORT");
  Json spec = {{"kind", "redis"},
               {"host", testing::EnvOr("QUILLO_REDIS_HOST", "127.0.0.1")},
               {"port", std::stoi(port)},
               {"password", testing::EnvOr("QUILLO_REDIS_PASSWORD")}};
  Json session = Ok("OpenDirect", {spec});
  const std::string sid = session["id"];
  EXPECT_EQ(session["kind"], "redis");
  // A database of this test's own, emptied first (tests of other files share the server).
  const int db = 11;
  Json dbs = Ok("RedisDBs", {sid});
  ASSERT_TRUE(dbs.is_array());
  EXPECT_NE(std::find(dbs.begin(), dbs.end(), Json(db)), dbs.end()) << dbs;

  // Scan a key written through the manager, then read it back as the page would.
  auto write = [&](std::vector<std::string> argv) {
    auto client = app_->databases().Get(sid)->redis;
    ASSERT_TRUE(client->WithDB(base::Context::Background(), db, [&](dbconn::RedisConn& c) -> base::Status {
      auto r = c.Do(base::Context::Background(), argv);
      if (!r) return base::Fail(r.error());
      return base::Ok();
    }));
  };
  write({"FLUSHDB"});
  write({"SADD", "members", "a", "b", "c"});
  Json scan = Ok("RedisScan", {sid, db, 0});
  EXPECT_EQ(scan["db"], db);
  EXPECT_EQ(scan["keys"], (Json{"members"}));
  Json value = Ok("RedisValue", {sid, db, "members"});
  EXPECT_EQ(value["type"], "set");
  EXPECT_EQ(value["size"], 3);
  EXPECT_EQ(value["ttl"], -1);
  EXPECT_EQ(value["value"].size(), 3u);
  EXPECT_FALSE(value.contains("truncated"));
  Json missing = Ok("RedisValue", {sid, db, "nothing"});
  EXPECT_EQ(missing["type"], "none");
  EXPECT_FALSE(missing.contains("value"));
  EXPECT_NE(Err("RedisScan", {sid, db, -1}).find("cursor"), std::string::npos);

  // Keys are bytes. One that is not valid UTF-8 is listed with its bytes escaped and its
  // base64 form beside it, and is opened by that form; one that is text (a NUL included)
  // keeps its own text, even when it reads like another key's escaped form.
  struct KeyCase {
    const char* name;
    std::string key;
    std::string shown;  // "" when the key travels as its own text
  } keys[] = {
      {"invalid bytes", std::string("\xff\xfe\x80k"), "\\xff\\xfe\\x80k"},
      {"a cut character", std::string("a\xe4\xb8"), "a\\xe4\\xb8"},
      {"a NUL inside", std::string("a\0b", 3), ""},
      {"text like an escape", "\\xff\\xfe\\x80k", ""},
      {"multi-byte text", "键", ""},
  };
  write({"FLUSHDB"});
  for (auto& k : keys) write({"SET", k.key, std::string("v:") + k.name});
  scan = Ok("RedisScan", {sid, db, 0});
  ASSERT_EQ(scan["keys"].size(), std::size(keys)) << scan;
  ASSERT_EQ(scan["keyBytes"].size(), std::size(keys)) << scan;
  for (auto& k : keys) {
    SCOPED_TRACE(k.name);
    const bool bytes = !k.shown.empty();
    const std::string listed = bytes ? k.shown : k.key;
    std::size_t at = 0;
    while (at < scan["keys"].size() && !(scan["keys"][at] == listed && (scan["keyBytes"][at] != "") == bytes)) ++at;
    ASSERT_LT(at, scan["keys"].size()) << scan;
    const std::string sent = scan["keyBytes"][at];
    Json got = bytes ? Ok("RedisValueBytes", {sid, db, sent}) : Ok("RedisValue", {sid, db, k.key});
    EXPECT_EQ(got["type"], "string");
    EXPECT_EQ(got["value"], std::string("v:") + k.name);
    EXPECT_EQ(got["key"], listed);
    EXPECT_EQ(got.value("keyBytes", ""), sent);
  }
  // A step of text keys only carries no byte forms; a bad byte form is refused.
  write({"FLUSHDB"});
  write({"SET", "plain", "v"});
  EXPECT_FALSE(Ok("RedisScan", {sid, db, 0}).contains("keyBytes"));
  EXPECT_NE(Err("RedisValueBytes", {sid, db, "not base64!"}).find("redis key"), std::string::npos);
}

Json Rows(int n) {
  Json rows = Json::array();
  for (int i = 0; i < n; ++i) rows.push_back(Json{i});
  return rows;
}

Json Texts(int n) {
  Json items = Json::array();
  for (int i = 0; i < n; ++i) items.push_back("m" + std::to_string(i));
  return items;
}

TEST_F(DatabaseApiTest, ReportViewCutsWhatItKeeps) {
  Json hash = Json::object();
  for (int i = 0; i < 60; ++i) hash["f" + std::to_string(i)] = "v";
  Json pairs = Json::array();
  for (int i = 0; i < 60; ++i) pairs.push_back(Json{"m" + std::to_string(i), i});
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  struct Case {
    const char* what;
    Json report;
    Json want;  // the members of the stored report that this case checks
  } cases[] = {
      {"31 rows keep 30 and are marked", {{"lastResult", {{"rows", Rows(31)}}}},
       {{"lastResult", {{"rows", Rows(30)}, {"truncated", true}}}}},
      {"30 rows stay whole", {{"lastResult", {{"rows", Rows(30)}}}}, {{"lastResult", {{"rows", Rows(30)}}}}},
      {"a set of 60 keeps 50", {{"redisValue", {{"type", "set"}, {"value", Texts(60)}}}},
       {{"redisValue", {{"type", "set"}, {"value", Texts(50)}, {"truncated", true}}}}},
      {"a hash of 60 stays whole", {{"redisValue", {{"type", "hash"}, {"value", hash}}}},
       {{"redisValue", {{"type", "hash"}, {"value", hash}}}}},
      {"scored pairs stay whole", {{"redisValue", {{"type", "zset"}, {"value", pairs}}}},
       {{"redisValue", {{"type", "zset"}, {"value", pairs}}}}},
      {"a text of 2001 bytes keeps 2000", {{"redisValue", {{"value", std::string(2001, 's')}}}},
       {{"redisValue", {{"value", std::string(2000, 's')}, {"truncated", true}}}}},
      {"sql of 8001 bytes keeps 8000", {{"sql", std::string(8001, 'q')}}, {{"sql", std::string(8000, 'q')}}},
      {"a character across the sql limit is left out whole", {{"sql", std::string(7998, 'q') + euro}},
       {{"sql", std::string(7998, 'q')}}},
      {"an error of 4001 bytes keeps 4000", {{"lastError", std::string(4001, 'e')}},
       {{"lastError", std::string(4000, 'e')}}},
  };
  for (const auto& c : cases) {
    Ok("ReportView", {"s1", c.report});
    Json stored = framework::Codec<DBViewReport>::Encode(api_->View("s1"));
    for (const auto& [key, want] : c.want.items()) {
      if (!want.is_object()) {
        EXPECT_EQ(stored[key], want) << c.what;
        continue;
      }
      for (const auto& [member, value] : want.items()) EXPECT_EQ(stored[key][member], value) << c.what << ": " << member;
      EXPECT_EQ(stored[key].contains("truncated"), want.contains("truncated")) << c.what;
    }
  }
}

TEST_F(DatabaseApiTest, ReportsAreReplacedWholeAndForgottenOnClose) {
  EXPECT_EQ(Err("ReportView", {"", {{"sql", "select 1"}}}), "session id is required");
  Json first = {{"sql", "select 1"},
                {"selectedTable", {{"schema", "public"}, {"table", "t"}}},
                {"redisDb", 3},
                {"redisKey", "k"},
                {"redisValue", {{"db", 3}, {"key", "k"}, {"type", "string"}, {"ttl", -1}, {"size", 1}, {"value", "v"}}}};
  Ok("ReportView", {"s1", first});
  Ok("ReportView", {"s2", {{"lastError", "boom"}}});
  Json stored = framework::Codec<DBViewReport>::Encode(api_->View("s1"));
  EXPECT_EQ(stored["selectedTable"], (Json{{"schema", "public"}, {"table", "t"}}));
  EXPECT_EQ(stored["redisValue"]["value"], "v");

  // A later report without a Redis value leaves none behind: nothing is merged.
  Ok("ReportView", {"s1", {{"sql", "select 2"}}});
  DBViewReport now = api_->View("s1");
  EXPECT_EQ(now.sql, "select 2");
  EXPECT_FALSE(now.redis_value.has_value());
  EXPECT_FALSE(now.selected_table.has_value());
  EXPECT_EQ(now.redis_db, 0);

  // Close forgets the report of that session only, whether or not a handle was open.
  Ok("Close", {"s1"});
  EXPECT_EQ(api_->View("s1"), DBViewReport{});
  EXPECT_EQ(api_->View("s2").last_error, "boom");
  EXPECT_EQ(api_->View("never"), DBViewReport{});
}

// The headless host on loopback, running on a thread of its own, with its scripted dialogs.
class ServeHostRunner {
 public:
  ServeHostRunner() : host_(framework::ApplicationOptions{}, framework::ServeOptions{.port = 0, .test_endpoints = true}) {}
  ~ServeHostRunner() {
    host_.Quit();
    if (thread_.joinable()) thread_.join();
  }
  bool Start() {
    if (!host_.Listen()) return false;
    thread_ = std::thread([this] { (void)host_.Run(); });
    return true;
  }
  framework::ServeHost& host() { return host_; }
  // Queues dialog answers, as a page test does.
  bool Answer(const Json& answers) { return Post("/_quillo/dialogs", base::JsonCompact(answers)).status == 200; }
  Json State() {
    auto r = base::JsonParse(Get("/_quillo/state").body);
    return r ? *r : Json();
  }

 private:
  base::HttpResponse Send(std::string method, const std::string& path, std::string body) {
    base::HttpRequest req;
    req.method = std::move(method);
    req.url = "http://127.0.0.1:" + std::to_string(host_.Port()) + path;
    req.headers = {{"Authorization", "Bearer " + host_.Token()}};
    req.body = std::move(body);
    req.timeout = std::chrono::seconds(10);
    auto r = base::HttpDo(base::Context::Background(), req);
    return r ? *r : base::HttpResponse{};
  }
  base::HttpResponse Post(const std::string& path, std::string body) { return Send("POST", path, std::move(body)); }
  base::HttpResponse Get(const std::string& path) { return Send("GET", path, ""); }

  framework::ServeHost host_;
  std::thread thread_;
};

TEST_F(DatabaseApiTest, SaveTextFileWritesWhereTheSaveDialogPoints) {
  // Before a desktop is attached there is no dialog to ask: the same as a cancel.
  EXPECT_EQ(Ok("SaveTextFile", {"Export CSV", "rows.csv", "a,b\n"}), "");

  ServeHostRunner runner;
  ASSERT_TRUE(runner.Start());
  app_->Attach(&runner.host());
  const std::string path = dir_ + "/out/rows.csv";
  ASSERT_TRUE(base::MakeDirs(dir_ + "/out", 0700));
  ASSERT_TRUE(base::WriteFileAtomic(path, "old content that is longer", 0600));
  ASSERT_TRUE(runner.Answer({path, "", dir_ + "/missing/x.csv"}));

  const std::string text = "id,name\n1,\"caf\xC3\xA9\"\n";
  EXPECT_EQ(Ok("SaveTextFile", {"Export CSV", "rows.csv", text}), path);
  EXPECT_EQ(*base::ReadFile(path), text);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // A cancelled dialog (and then an empty queue) gives an empty path and no error.
  EXPECT_EQ(Ok("SaveTextFile", {"Export CSV", "rows.csv", "other"}), "");
  EXPECT_EQ(*base::ReadFile(path), text);
  // A place that cannot be written is an error.
  EXPECT_FALSE(Err("SaveTextFile", {"Export CSV", "rows.csv", "x"}).empty());
  // With no scripted answer left the browser takes the file: it is written to the host's
  // private folder, under the offered name, for the page to download.
  const std::string offered = Ok("SaveTextFile", {"Export CSV", "rows.csv", "x"});
  EXPECT_TRUE(offered.ends_with("/rows.csv")) << offered;
  EXPECT_EQ(*base::ReadFile(offered), "x");

  Json asked = runner.State()["dialogs"];
  ASSERT_EQ(asked.size(), 3u) << asked;
  EXPECT_EQ(asked[0], (Json{{"kind", "save-file"}, {"title", "Export CSV"}}));
}

}  // namespace
}  // namespace quillo::app
