// The embedding front end: configuration, saving, restoring and switching the model.
#include "harness/app/app.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "rig.h"

namespace harness::app {
namespace {

namespace qb = quillo::base;
using testing::LlmServer;
using testing::TextStream;
using tools::testing::ReadText;
using tools::testing::ScopedEnv;
using tools::testing::TempDir;
using tools::testing::WriteText;

// A library home whose settings name two providers on the scripted endpoint.
struct Home {
  // Points the app at a temporary home, with the endpoint, key and model variables under the
  // fixture's control, so the settings written here decide which provider is used. The provider p3
  // has no models on purpose, for the switching errors.
  explicit Home(const LlmServer& server)
      : env("YUQ_HOME", dir.path().c_str()),
        url("OPENAI_BASE_URL", nullptr),
        key("OPENAI_API_KEY", nullptr),
        model("YUQ_MODEL", nullptr) {
    qb::Json p1 = {{"type", "openai"}, {"base_url", server.BaseUrl()}, {"api_key", "k1"}, {"models", {"m1", "m2"}}};
    qb::Json p2 = {{"type", "openai"}, {"base_url", server.BaseUrl()}, {"api_key", "k2"}, {"models", {"m3"}}};
    qb::Json s = {{"providers", {{"p1", p1}, {"p2", p2}, {"p3", {{"type", "openai"}}}}}, {"default", "p1/m1"}};
    WriteText(dir / "settings.json", s.dump());
  }
  std::string SettingsText() const { return ReadText(dir / "settings.json"); }

  // Must stay declared before `env`, whose initializer reads its path; members are built in
  // declaration order.
  TempDir dir;
  ScopedEnv env, url, key, model;
};

// Sorted so that two listings can be compared without relying on the store's order.
std::vector<std::string> SessionFiles(const App& app) {
  std::vector<std::string> out;
  for (const auto& s : app.harness().Store().ListSessions(0)) out.push_back(s.path);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(App, ClientFromTheConfigurationAndSavesOnlyWhatThereIs) {
  LlmServer server;
  Home home(server);
  TempDir ws;
  auto app = App::New(Options{.workspace = ws.path(), .no_plugins = true});
  ASSERT_TRUE(app) << app.error().message();
  (*app)->AutoSave();
  // Nothing has been said yet, so saving leaves no file behind.
  EXPECT_TRUE(SessionFiles(**app).empty());

  server.Push(TextStream("one"));
  ASSERT_TRUE((*app)->Root().RunAs(qb::Context::Background(), "first", true));
  (*app)->AutoSave();
  auto files = SessionFiles(**app);
  ASSERT_EQ(files.size(), 1u);
  server.Push(TextStream("two"));
  ASSERT_TRUE((*app)->Root().RunAs(qb::Context::Background(), "second", true));
  (*app)->AutoSave();
  // The same path is listed after the second turn: one session keeps updating one file.
  EXPECT_EQ(SessionFiles(**app), files);
  EXPECT_NE(ReadText(files[0]).find("second"), std::string::npos);

  auto req = server.ChatRequests().at(0);
  EXPECT_EQ(req.json["model"], "m1");
  // The key k1 and the model m1 both come from the default "p1/m1" in the settings.
  EXPECT_EQ(req.Header("authorization"), "Bearer k1");
  EXPECT_EQ(req.json["prompt_cache_key"], (*app)->harness().CacheKey());
  (*app)->Close();
}

TEST(App, RestoreContinuesInANewFileAndKeepsTheSavedKey) {
  LlmServer server;
  Home home(server);
  TempDir ws;
  // Declared outside the block so that they outlive the first app, which is destroyed before the
  // second one is built.
  std::string first_file, saved_key;
  {
    auto app = App::New(Options{.workspace = ws.path(), .no_plugins = true});
    ASSERT_TRUE(app);
    server.Push(TextStream("remembered"));
    ASSERT_TRUE((*app)->Root().RunAs(qb::Context::Background(), "keep this", true));
    auto path = (*app)->SaveSession();
    ASSERT_TRUE(path) << path.error().message();
    first_file = *path;
    saved_key = (*app)->harness().CacheKey();
  }
  std::string before = ReadText(first_file);

  auto app = App::New(Options{.workspace = ws.path(), .no_plugins = true});
  ASSERT_TRUE(app);
  // A new app starts with a key of its own; Restore then replaces it with the saved one, so later
  // requests go on using the same cache key.
  EXPECT_NE((*app)->harness().CacheKey(), saved_key);
  auto latest = (*app)->LatestSession();
  ASSERT_TRUE(latest) << latest.error().message();
  (*app)->Restore(*latest);
  EXPECT_EQ((*app)->harness().CacheKey(), saved_key);
  // The system message, the question and the answer.
  EXPECT_EQ((*app)->Root().History().size(), 3u);

  server.Push(TextStream("continued"));
  ASSERT_TRUE((*app)->Root().RunAs(qb::Context::Background(), "go on", true));
  (*app)->AutoSave();
  auto files = SessionFiles(**app);
  ASSERT_EQ(files.size(), 2u);
  // The old file must stay byte for byte the same; the continued conversation goes to a second
  // file that also holds the earlier messages.
  EXPECT_EQ(ReadText(first_file), before);
  // Sorting does not tell which file is newer, so the one that is not the first file is picked by
  // its path.
  std::string second = ReadText(files[0] == first_file ? files[1] : files[0]);
  EXPECT_NE(second.find("keep this"), std::string::npos);
  EXPECT_NE(second.find("continued"), std::string::npos);
  auto last = server.ChatRequests().back();
  // The three restored messages plus "go on".
  EXPECT_EQ(last.json["messages"].size(), 4u);
  EXPECT_EQ(last.json["prompt_cache_key"], saved_key);
}

TEST(App, SwitchModelPicksAProvidersModel) {
  LlmServer server;
  Home home(server);
  TempDir ws;
  auto app = App::New(Options{.workspace = ws.path(), .no_plugins = true});
  ASSERT_TRUE(app);
  struct Case {
    std::string provider, model, err;
  };
  // The cases fail in turn on an unknown provider, a provider without models and a model the
  // provider does not list. The current model must remain m1 after each, so a failed switch
  // changes nothing.
  for (const Case& c : std::vector<Case>{
           {"zz", "", "提供商 \"zz\" 不存在，可用: [p1 p2 p3]"},
           {"p3", "", "提供商 \"p3\" 未配置任何模型"},
           {"p2", "nope", "模型 \"nope\" 未配置（p2 可用: [m3]）"},
       }) {
    auto st = (*app)->SwitchModel(c.provider, c.model);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.err);
    EXPECT_EQ((*app)->Root().Model(), "m1");
  }
  // An empty model name leaves the choice to the provider, and m3 is the only model p2 has.
  ASSERT_TRUE((*app)->SwitchModel("p2", ""));
  EXPECT_EQ((*app)->Root().Model(), "m3");
  server.Push(TextStream("from m3"));
  ASSERT_TRUE((*app)->Root().RunAs(qb::Context::Background(), "hi", true));
  auto req = server.ChatRequests().back();
  EXPECT_EQ(req.json["model"], "m3");
  EXPECT_EQ(req.Header("authorization"), "Bearer k2");
  EXPECT_EQ(req.json["prompt_cache_key"], (*app)->harness().CacheKey());
  // The switch also reaches the system prompt, so the model is told its new name.
  EXPECT_NE(req.SystemPrompt().find("m3"), std::string::npos);
}

TEST(App, PolicyAndAutoApproveStayInMemory) {
  LlmServer server;
  Home home(server);
  TempDir ws;
  std::string before = home.SettingsText();
  auto app = App::New(Options{.workspace = ws.path(), .policy = "read-workspace", .auto_approve = false,
                              .no_plugins = true});
  ASSERT_TRUE(app);
  EXPECT_EQ((*app)->harness().Policy(), "read-workspace");
  EXPECT_EQ((*app)->harness().Fs().Limits(), (std::pair<bool, bool>{false, true}));
  // The policy given in the options takes effect in the running app without being written back to
  // the settings file.
  EXPECT_EQ(home.SettingsText(), before);
}

TEST(App, BrokenSettingsFailTheBuild) {
  LlmServer server;
  Home home(server);
  WriteText(home.dir / "settings.json", "{not json");
  TempDir ws;
  // Even with a ready client the settings are parsed, and the error gets a prefix. Without one,
  // the parse error arrives bare.
  auto with_client = App::New(Options{.workspace = ws.path(), .client = testing::TestClient(server), .no_plugins = true});
  ASSERT_FALSE(with_client);
  EXPECT_TRUE(with_client.error().message().starts_with("加载配置: parse " + home.dir.path())) << with_client.error().message();
  auto without = App::New(Options{.workspace = ws.path(), .no_plugins = true});
  ASSERT_FALSE(without);
  EXPECT_TRUE(without.error().message().starts_with("parse ")) << without.error().message();
}

TEST(App, ExecBangRunsBashWithoutTheModel) {
  LlmServer server;
  Home home(server);
  TempDir ws;
  auto app = App::New(Options{.workspace = ws.path(), .no_plugins = true});
  ASSERT_TRUE(app);
  // The doubled backslashes leave \n for the shell's printf to expand. The command prints a, b and
  // an empty line and exits with 2; BangOutput strips the marker and the trailing line breaks,
  // leaving "a\nb".
  auto r = (*app)->ExecBang(qb::Context::Background(), "printf 'a\\nb\\n\\n'; exit 2");
  EXPECT_EQ(BangOutput(r.text), "a\nb");
  // Only the system message is there: neither the command nor its output enters the conversation.
  EXPECT_EQ((*app)->Root().History().size(), 1u);
  EXPECT_TRUE(server.ChatRequests().empty());

  struct Case {
    std::string in, want;
  };
  // Only an exit marker at the very end is removed. In the last case the marker for 1 is ordinary
  // output and stays, while the one for 3 goes. A marker followed by a message is kept, since it
  // explains the failure.
  for (const Case& c : std::vector<Case>{{"out\n[exit code: 0]", "out"},
                                         {"(no output) [exit code: 0]", ""},
                                         {"[exit code: -1] bash missing\n", "[exit code: -1] bash missing"},
                                         {"x\n[exit code: 1]\ny\n[exit code: 3]\n", "x\n[exit code: 1]\ny"}}) {
    EXPECT_EQ(BangOutput(c.in), c.want) << c.in;
  }
  auto off = App::New(Options{.workspace = ws.path(), .disabled_tools = {"bash"}, .no_plugins = true});
  ASSERT_TRUE(off);
  // Disabling bash does not stop the app from being built; the failure shows up in `err` when a
  // command is tried.
  EXPECT_NE((*off)->ExecBang(qb::Context::Background(), "true").err, "");
}

TEST(App, SetHostReachesTheRootAndTheFilePolicy) {
  LlmServer server;
  Home home(server);
  TempDir ws;
  auto app = App::New(Options{.workspace = ws.path(), .no_plugins = true});
  ASSERT_TRUE(app);
  auto host = std::make_shared<tools::NoopHost>(true);
  (*app)->SetHost(host);
  // Compares shared pointers, so the root must hold this very object and not a copy.
  EXPECT_EQ((*app)->Root().Host(), host);
  EXPECT_EQ((*app)->options().host, host);
}

}  // namespace
}  // namespace harness::app
