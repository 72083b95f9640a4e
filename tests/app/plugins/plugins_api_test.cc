/*
 * Exercises the plug-in API end to end: connection status from a loaded manager, release listings,
 * and downloads from a loopback HTTP server. Status and the listing answer directly, while an
 * accepted install runs on in the background and tells its outcome only through desktop events.
 * Install tests therefore follow one order: fill the server's file table, call Install, wait for a
 * done or error event, then check payloads and disk. The fixture supplies an App on temporary
 * folders and the fake desktop whose growing event list these checks read.
 */
#include "app/plugins/plugins_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "app/api/product_services.h"
#include "app/app.h"
#include "base/json.h"
#include "framework/codec.h"
#include "framework/fake_desktop.h"
#include "harness/tools/testutil.h"
#include "testing/http_server.h"
#include "testing/mcp_peers.h"
#include "testing/wait.h"

namespace quillo::app {
namespace {

using harness::tools::testing::ReadText;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;
using quillo::testing::WaitFor;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A release server on loopback: one version of this platform whose plug-ins folder lists
// `files` (name → body); each body goes out in chunks, held back while `hold` is set, and a
// file whose body is kBroken fails with status 500.
constexpr std::string_view kBroken = "<500>";
// Member order matters: the handler captures this and reads files and hold, so both are built
// before the server and destroyed after it. The handler reads files without a lock, so a test
// fills the table before the first request; hold is atomic because tests flip it during a
// download.
struct ReleaseServer {
  std::map<std::string, std::string> files;
  std::atomic<bool> hold{false};
  HttpTestServer http{[this](const HttpTestRequest& req, HttpTestResponse& res) {
    auto link = [](const std::string& n) { return "<a href=\"" + n + "\">" + n + "</a>\n"; };
    // An empty file table answers 404 here, which the API must take as no release rather than as a
    // failed request.
    if (req.target == "/linux/") return files.empty() ? res.Send(404, "") : res.Send(200, link("1.2.0/"));
    if (req.target == "/linux/1.2.0/plugins/") {
      std::string page;
      for (const auto& [name, _] : files) page += link(name);
      return res.Send(200, page);
    }
    for (const auto& [name, body] : files) {
      if (req.target != "/linux/1.2.0/plugins/" + name) continue;
      if (body == kBroken) return res.Send(500, "");
      // The length goes out before any chunk, so the client knows the total from the start; the
      // progress test relies on this for its total of 5000.
      res.Begin(200, {{"Content-Length", std::to_string(body.size())}});
      // A 5000-byte body leaves in five chunks at offsets 0, 1000, 2000, 3000 and 4000; an empty
      // body sends none.
      for (std::size_t at = 0; at < body.size(); at += 1000) {
        // The hold is checked before each chunk, after the headers have gone. Waiting for the
        // client to leave, 10 ms at a time, lets the handler return when a held download is
        // dropped, instead of looping until hold clears.
        while (hold) {
          if (res.WaitClientGone(10ms)) return;
        }
        if (!res.Chunk(std::string_view(body).substr(at, 1000))) return;
      }
      return res.End();
    }
    res.Send(404, "");
  }};
};

// An App on fresh folders (the agent library's home too, so the process's plug-in manager
// finds nothing of the user's), attached to a desktop that records the events.
class PluginsApiTest : public ::testing::Test {
 protected:
  // The environment must point at the temporary home before the App is built. Members are
  // initialized in declaration order, so home_ comes first, then the variables, and the App is
  // created in the body.
  PluginsApiTest()
      : config_env_("XDG_CONFIG_HOME", (home_ / "config").c_str()),
        data_env_("XDG_DATA_HOME", (home_ / "data").c_str()),
        yuq_env_("YUQ_HOME", (home_ / "yuq").c_str()) {
    App::Options opts;
    opts.log_sink = [](std::string_view) {};
    app_ = std::make_unique<App>(ProductServices(), opts);
    desktop_ = std::make_unique<framework::testing::FakeDesktop>(framework::ApplicationOptions{});
    app_->Attach(desktop_.get());
  }

  PluginsAPI::Config Config(const std::string& base, harness::plugin::Manager* manager = nullptr) const {
    PluginsAPI::Config c;
    c.base = base;
    c.plugin_dir = home_ / "plugins";
    // Only a raw pointer is captured, so the manager must outlive the API; the tests declare it
    // first. Without a manager the config keeps its default source.
    if (manager != nullptr) c.manager = [manager]() -> harness::plugin::Manager& { return *manager; };
    c.probe_timeout = 5s;
    return c;
  }

  // The events named `name` since the last MarkEvents, their data.
  std::vector<base::Json> Events(const std::string& name) const {
    // The desktop's list is copied once into a named variable because both iterators of the range
    // below must come from the same vector. Entries that are not a two-element array of name and
    // data are skipped.
    std::vector<base::Json> out;
    auto all = desktop_->Events();
    for (const auto& e : std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end())) {
      auto j = base::JsonParse(e);
      if (j && j->is_array() && j->size() == 2 && (*j)[0] == name) out.push_back((*j)[1]);
    }
    return out;
  }
  // The desktop keeps its whole history, so a test that runs several installs moves this mark to
  // hide the events of earlier ones.
  void MarkEvents() { mark_ = desktop_->Events().size(); }
  // Either outcome ends the wait, so an install that fails unexpectedly is reported at once and
  // not as a timeout.
  bool Ended() const { return !Events("plugin:done").empty() || !Events("plugin:error").empty(); }

  TempDir home_;
  ScopedEnv config_env_, data_env_, yuq_env_;
  std::unique_ptr<App> app_;
  std::unique_ptr<framework::testing::FakeDesktop> desktop_;
  // Index into the desktop's event list; Events looks only at entries from here on.
  std::size_t mark_ = 0;
};

harness::config::Plugin Stdio(std::string name, std::vector<std::string> command) {
  harness::config::Plugin p;
  p.name = std::move(name);
  p.command = std::move(command);
  return p;
}

// Covers three kinds of connection: a full stdio server, a scripted one that names only its tools,
// and an HTTP one that cannot be reached. The dead one must stay in the list, hence three entries.
TEST_F(PluginsApiTest, StatusShowsEachConnectionWithItsToolsAndTheLoadingWarnings) {
  QUILLO_REQUIRE_MCP(peers);
  harness::plugin::Manager m(home_ / "plugins");
  harness::config::Settings settings;
  harness::config::Plugin down;
  down.name = "down";
  // Nothing is expected to listen on this loopback port, so the connection fails and leaves both a
  // dead entry and a warning.
  down.url = "http://127.0.0.1:1/mcp";
  settings.plugins = std::vector<harness::config::Plugin>{
      Stdio("everything", peers.Everything()),
      Stdio("nameless", peers.Scripted({"nameless", "tools=zeta,alpha"})),
      down,
  };
  m.Load(&settings);
  PluginsAPI api(app_->frontend(), Config("", &m));

  auto status = api.Status();
  ASSERT_TRUE(status);
  // The checks run on the encoded form because null, empty and absent fields differ there.
  base::Json j = framework::Codec<PluginStatusView>::Encode(*status);
  EXPECT_EQ(j["dir"], home_ / "plugins");
  ASSERT_TRUE(j["plugins"].is_array()) << j.dump();
  ASSERT_EQ(j["plugins"].size(), 3u) << j.dump();

  // The manager keeps its connections in the order they were made.
  auto named = [&](const std::string& name) {
    for (const auto& p : j["plugins"]) {
      if (p["name"] == name) return p;
    }
    return base::Json::object();
  };
  base::Json everything = named("everything");
  EXPECT_EQ(everything["name"], "everything");
  EXPECT_EQ(everything["mode"], "stdio");
  EXPECT_THAT(everything["where"].get<std::string>(), HasSubstr("server-everything"));
  EXPECT_NE(everything["version"], "");
  auto tools = everything["tools"].get<std::vector<std::string>>();
  EXPECT_THAT(tools, Contains("echo"));
  EXPECT_TRUE(std::is_sorted(tools.begin(), tools.end()));
  EXPECT_FALSE(everything.contains("deadError"));

  // A version without a server name is not shown; tools come back sorted.
  base::Json nameless = named("nameless");
  EXPECT_EQ(nameless["version"], "");
  EXPECT_EQ(nameless["tools"], base::Json({"alpha", "zeta"}));

  base::Json dead = named("down");
  EXPECT_EQ(dead["mode"], "http");
  EXPECT_TRUE(dead["tools"].is_null());
  // The default makes a missing error and an empty one fail alike.
  EXPECT_NE(dead.value("deadError", ""), "");
  ASSERT_TRUE(j["warnings"].is_array());
  EXPECT_THAT(j["warnings"].dump(), HasSubstr("down"));
  m.Close();
}

TEST_F(PluginsApiTest, StatusWithoutPluginsHasNullListNoWarningsAndTheFolder) {
  harness::plugin::Manager m(home_ / "plugins");
  harness::config::Settings none;
  none.plugins = std::vector<harness::config::Plugin>{};
  m.Load(&none);
  PluginsAPI api(app_->frontend(), Config("", &m));
  base::Json j = framework::Codec<PluginStatusView>::Encode(*api.Status());
  // The contains test must come first: indexing a missing key of a mutable JSON object inserts a
  // null, so is_null alone would also accept an absent key.
  EXPECT_TRUE(j.contains("plugins") && j["plugins"].is_null()) << j.dump();
  EXPECT_FALSE(j.contains("warnings")) << j.dump();
  EXPECT_EQ(j["dir"], home_ / "plugins");
}

TEST(NormPluginFileTest, DropsTheReleaseDecorations) {
  for (auto [file, name] : std::vector<std::pair<std::string, std::string>>{
           {"yuq-browser.exe", "browser"}, {"browser.exe", "browser"}, {"yuq-.exe", ""}, {"yuq-fs", "fs"}, {"a.exe.old", "a.exe.old"}}) {
    EXPECT_EQ(NormPluginFile(file), name) << file;
  }
}

TEST_F(PluginsApiTest, AvailableListsTheReleaseNamesSortedOrNothing) {
  ReleaseServer server;
  server.files = {{"yuq-web.exe", "w"}, {"browser.exe", "b"}, {"yuq-.exe", "e"}, {"yuq-fs", "f"}};
  PluginsAPI api(app_->frontend(), Config(server.http.Url("")));
  auto names = api.Available();
  ASSERT_TRUE(names) << names.error().message();
  // Sorting follows the shortened names. By file name browser.exe would precede yuq-.exe, but the
  // latter shortens to an empty string and so comes first.
  EXPECT_EQ(*names, (std::vector<std::string>{"", "browser", "fs", "web"}));

  ReleaseServer empty;
  PluginsAPI none(app_->frontend(), Config(empty.http.Url("")));
  // A server without a release gives a successful, empty result, not an error.
  auto nothing = none.Available();
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_TRUE(nothing->empty());

  // Plain HTTP to another host is refused before any traffic.
  PluginsAPI insecure(app_->frontend(), Config("http://192.0.2.7/yuq"));
  auto refused = insecure.Available();
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("HTTPS"));
}

TEST_F(PluginsApiTest, InstallDownloadsIntoThePluginFolderWithProgress) {
  ReleaseServer server;
  std::string body(5000, 'x');
  server.files = {{"yuq-web.exe", body}, {"yuq-fs", "fs"}};
  PluginsAPI api(app_->frontend(), Config(server.http.Url("")));

  // An empty selection is refused by the call itself, so there is no event to wait for.
  auto empty = api.Install({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "未选择要安装的插件");

  ASSERT_TRUE(api.Install({"web"}));
  ASSERT_TRUE(WaitFor([&] { return Ended(); }));
  // The streamed payload is evaluated only when the assertion fails, so indexing element 0 is fine
  // when the list is empty.
  ASSERT_EQ(Events("plugin:error").size(), 0u) << Events("plugin:error")[0].dump();
  // The request uses the short name web, but the file keeps its full release name on disk.
  std::string target = home_ / "plugins/yuq-web.exe";
  EXPECT_EQ(Events("plugin:done")[0]["files"], base::Json({target}));
  EXPECT_EQ(ReadText(target), body);
  auto progress = Events("plugin:progress");
  ASSERT_FALSE(progress.empty());
  // Only the last progress event is checked, since how many come before it depends on how the body
  // is read.
  EXPECT_EQ(progress.back(), (base::Json{{"file", "yuq-web.exe"}, {"done", 5000}, {"total", 5000}}));
}

TEST_F(PluginsApiTest, OneInstallAtATime) {
  ReleaseServer server;
  server.files = {{"yuq-web", std::string(5000, 'w')}};
  // Must be set before the first Install; otherwise that download could finish before the second
  // call and the refusal would not occur.
  server.hold = true;
  PluginsAPI api(app_->frontend(), Config(server.http.Url("")));
  ASSERT_TRUE(api.Install({"web"}));
  auto second = api.Install({"web"});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "插件安装已在进行中");
  server.hold = false;
  ASSERT_TRUE(WaitFor([&] { return !Events("plugin:done").empty(); }));
  // The flag clears right after the last event: a new install is taken again.
  ASSERT_TRUE(WaitFor([&] { return static_cast<bool>(api.Install({"web"})); }));
  ASSERT_TRUE(WaitFor([&] { return Events("plugin:done").size() == 2; }));
}

TEST_F(PluginsApiTest, InstallFailuresArriveAsErrorEvents) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> files;
    std::vector<std::string> names;
    std::string message;
    // Files already in place when the install failed; null stands for none.
    base::Json installed;
  };
  std::string first = home_ / "plugins/yuq-fs";
  // In the last case fs is asked for before broken, so its file is already installed when the
  // second download gets status 500, and the error event must still name it.
  for (const Case& c : std::vector<Case>{
           {"no release", {}, {"web"}, "下载服务器没有当前平台的插件产物", nullptr},
           {"unknown name", {{"yuq-fs", "f"}}, {"nope"}, "没有名为", nullptr},
           {"second download fails", {{"yuq-fs", "f"}, {"yuq-broken", std::string(kBroken)}}, {"fs", "broken"}, "下载 yuq-broken 失败", base::Json({first})},
       }) {
    SCOPED_TRACE(c.what);
    MarkEvents();
    ReleaseServer server;
    server.files = c.files;
    PluginsAPI api(app_->frontend(), Config(server.http.Url("")));
    // Even a missing release or an unknown name is accepted here; both come to light later, in the
    // background work.
    ASSERT_TRUE(api.Install(c.names));
    ASSERT_TRUE(WaitFor([&] { return Ended(); }));
    auto errors = Events("plugin:error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0]["message"].get<std::string>(), HasSubstr(c.message));
    // The null default treats an absent files field and an explicit null as the same.
    EXPECT_EQ(errors[0].value("files", base::Json(nullptr)), c.installed);
    EXPECT_TRUE(Events("plugin:done").empty());
  }
}

}  // namespace
}  // namespace quillo::app
