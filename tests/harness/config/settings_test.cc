/*
 * Checks how the settings file and the environment become a policy, a provider list and a client
 * configuration. The two string helpers are tested on their own; the rest run in a fixture that
 * points the home directory and the secret key file at temporary directories. A file test writes
 * text to Path(), loads it, and then looks at the returned values, the error message or the bytes
 * left on disk. Loading may itself rewrite the file, so a test that goes on to another input
 * writes fresh text first.
 */
#include "harness/config/settings.h"

#include <gtest/gtest.h>

#include "base/secret.h"
#include "harness/tools/testutil.h"

namespace harness::config {
namespace {

namespace qb = quillo::base;
using harness::tools::testing::ModeOf;
using harness::tools::testing::ReadText;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;

TEST(PolicyTest, ParseAndNormalize) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The canonical form is lower case without spaces, and puts write before read whatever the input
  // order. "strict" is another spelling of write-workspace. "off" adds nothing when joined with a
  // real permission, and an empty text means "off".
  std::vector<Case> cases = {
      {"", "off"},
      {"off", "off"},
      {"  off ", "off"},
      {" read-workspace | write-workspace ", "write-workspace|read-workspace"},
      {"off|read-workspace", "read-workspace"},
      {"strict", "write-workspace"},
      {"Write-Workspace", "write-workspace"},
      {"write-workspace", "write-workspace"},
      {"read-workspace", "read-workspace"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePolicy(c.text), c.canonical) << c.text;
  EXPECT_EQ(ParsePolicy("read-workspace"), std::make_pair(false, true));
  // An unknown word is skipped without spoiling its neighbours, so this parses exactly like
  // "read-workspace" alone.
  EXPECT_EQ(ParsePolicy("bogus|read-workspace"), std::make_pair(false, true));
}

// Only the first slash separates provider from model, so a model name may contain slashes itself.
// Without a slash the whole text is the provider and the model stays empty.
TEST(SplitDefaultTest, SplitsAtTheFirstSlash) {
  EXPECT_EQ(SplitDefault("openai/gpt-4o"), std::make_pair(std::string("openai"), std::string("gpt-4o")));
  EXPECT_EQ(SplitDefault("router/vendor/model"), std::make_pair(std::string("router"), std::string("vendor/model")));
  EXPECT_EQ(SplitDefault("solo"), std::make_pair(std::string("solo"), std::string()));
}

class SettingsFileTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so both directories must stay above the
  // ScopedEnv members that take their paths.
  TempDir home, keys;
  ScopedEnv yuq_home{"YUQ_HOME", home.path().c_str()};
  ScopedEnv key_file{"QUILLO_SECRET_KEY_FILE", (keys / "secret.key").c_str()};
  // These three override the file in Load(), so values from the developer's shell would change the
  // expected results.
  ScopedEnv base{"OPENAI_BASE_URL", nullptr};
  ScopedEnv key{"OPENAI_API_KEY", nullptr};
  ScopedEnv model{"YUQ_MODEL", nullptr};
};

TEST_F(SettingsFileTest, HomeAndMissingFile) {
  EXPECT_EQ(Home(), home.path());
  EXPECT_EQ(Path(), home / "settings.json");
  // A missing file is a success with empty settings, not an error.
  qb::Result<Settings> s = LoadFileForUpdate();
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->providers.empty());
  EXPECT_EQ(s->policy, "") << "a missing file is not normalised";
  // An absent plugin list differs from an empty one: here there is no value, while "plugins": []
  // below gives an empty list.
  EXPECT_FALSE(s->plugins.has_value());
  // An empty YUQ_HOME counts as not set, so the home falls back to .yuq under HOME.
  ScopedEnv unset("YUQ_HOME", "");
  ScopedEnv user_home("HOME", "/home/someone");
  EXPECT_EQ(Home(), "/home/someone/.yuq");
}

// "strict" is not canonical, so the load alone triggers the rewrite; Save() is not called here.
TEST_F(SettingsFileTest, NormalisingRewriteKeepsEverythingElse) {
  const std::string original = R"({
  "providers": {"z": {"base_url": "https://z.example/v1", "models": ["zm"], "region": "eu"}},
  "Default": "z/zm",
  "mouse": false,
  "policy": "strict",
  "plugins": [],
  "theme_of_the_future": {"x": 1}
})";
  WriteText(Path(), original);
  qb::Result<Settings> s = LoadFileForUpdate();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->policy, "write-workspace");
  EXPECT_EQ(s->default_model, "z/zm");
  ASSERT_TRUE(s->plugins.has_value());
  EXPECT_TRUE(s->plugins->empty());
  // The unknown keys "region" and "theme_of_the_future" survive, and the key order is kept.
  // "Default" is read without regard to case and comes back as "default".
  EXPECT_EQ(ReadText(Path()), R"({
  "providers": {
    "z": {
      "base_url": "https://z.example/v1",
      "models": [
        "zm"
      ],
      "region": "eu"
    }
  },
  "default": "z/zm",
  "mouse": false,
  "policy": "write-workspace",
  "plugins": [],
  "theme_of_the_future": {
    "x": 1
  }
}
)");
  EXPECT_EQ(ModeOf(Path()), 0600u);

  // Canonical policies are not rewritten.
  for (const char* policy : {"off", "write-workspace"}) {
    // This text has no indentation or final newline, so a rewrite would show up as changed bytes
    // even with the same policy.
    std::string text = std::string(R"({"policy": ")") + policy + R"("})";
    WriteText(Path(), text);
    ASSERT_TRUE(LoadFileForUpdate());
    EXPECT_EQ(ReadText(Path()), text) << policy;
  }
}

TEST_F(SettingsFileTest, SecretsAreSealedAtRestAndPlainValuesStillRead) {
  WriteText(Path(), R"({"providers":{"p":{"base_url":"","api_key":"sk-plain"}},
    "plugins":[{"name":"web","url":"http://127.0.0.1:9/mcp","token":"tok-plain","timeout":30}]})");
  qb::Result<Settings> s = LoadFileForUpdate();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->providers["p"].api_key, "sk-plain");
  EXPECT_EQ((*s->plugins)[0].token, "tok-plain");
  EXPECT_EQ((*s->plugins)[0].timeout, 30);
  // Loading accepts the plain values as they are; saving is the step that replaces them with
  // sealed ones. The reload below opens them again with the key file from the fixture.
  ASSERT_TRUE(s->Save());
  std::string stored = ReadText(Path());
  EXPECT_EQ(stored.find("sk-plain"), std::string::npos);
  EXPECT_EQ(stored.find("tok-plain"), std::string::npos);
  EXPECT_NE(stored.find(std::string(qb::kSealedPrefix)), std::string::npos);
  qb::Result<Settings> again = LoadFileForUpdate();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->providers["p"].api_key, "sk-plain");
  EXPECT_EQ((*again->plugins)[0].token, "tok-plain");

  // A sealed value that does not open is an error, never used.
  WriteText(Path(), R"({"providers":{"p":{"api_key":")" + std::string(qb::kSealedPrefix) + R"(garbage"}}})");
  qb::Result<Settings> bad = LoadFileForUpdate();
  ASSERT_FALSE(bad);
  // The message names the file, the provider and the field, which leads the user to the broken
  // entry.
  EXPECT_TRUE(bad.error().message().starts_with("parse " + Path() + ": provider \"p\" api_key: "));
}

TEST_F(SettingsFileTest, ReadAndParseFailuresNameThePath) {
  // This is valid JSON, but a fractional step count is refused instead of being rounded.
  WriteText(Path(), "{\"max_steps\": 2.5}");
  qb::Result<Settings> frac = LoadFileForUpdate();
  ASSERT_FALSE(frac);
  EXPECT_TRUE(frac.error().message().starts_with("parse " + Path() + ": ")) << frac.error().message();
  WriteText(Path(), "not json");
  EXPECT_TRUE(LoadFileForUpdate().error().message().starts_with("parse " + Path() + ": "));
  std::filesystem::remove(Path());
  // A directory in the file's place exists but cannot be read as text, so it gives a "read" error
  // and not the empty settings of a missing file.
  std::filesystem::create_directories(Path());
  EXPECT_TRUE(LoadFileForUpdate().error().message().starts_with("read " + Path() + ": "));
}

TEST_F(SettingsFileTest, ActiveProviderAndLoad) {
  struct Case {
    std::string file;
    std::string name, base, key, model;
  };
  // "b/vendor/x" picks provider b and keeps vendor/x although b does not list it. A bare "b" takes
  // the first listed model, b1. "gone/m" names no known provider, so the first name in sorted
  // order, a, is used and m is dropped. An empty or missing URL or model list falls back to the
  // built-in defaults, also for a null provider.
  std::vector<Case> cases = {
      {"{}", "default", "https://api.openai.com/v1", "", "gpt-4o"},
      {R"({"providers":{"b":{"base_url":"https://b/v1","api_key":"kb","models":["b1","b2"]},"a":{"base_url":"","models":[]}},"default":"b/vendor/x"})",
       "b", "https://b/v1", "kb", "vendor/x"},
      {R"({"providers":{"b":{"base_url":"https://b/v1","models":["b1","b2"]}},"default":"b"})", "b", "https://b/v1", "",
       "b1"},
      {R"({"providers":{"b":{"base_url":"https://b/v1","models":["b1"]},"a":{"base_url":"https://a/v1"}},"default":"gone/m"})",
       "a", "https://a/v1", "", "gpt-4o"},
      {R"({"providers":{"n":null}})", "n", "https://api.openai.com/v1", "", "gpt-4o"},
  };
  for (const Case& c : cases) {
    WriteText(Path(), c.file);
    qb::Result<ClientConfig> cfg = Load();
    ASSERT_TRUE(cfg) << c.file << ": " << cfg.error().message();
    EXPECT_EQ(cfg->provider, c.name) << c.file;
    EXPECT_EQ(cfg->base_url, c.base) << c.file;
    EXPECT_EQ(cfg->api_key, c.key) << c.file;
    EXPECT_EQ(cfg->model, c.model) << c.file;
  }
  WriteText(Path(), R"({"providers":{"b":{"base_url":"https://b/v1","api_key":"from-file"}}})");
  {
    // An empty variable does not hide the key from the file. The block ends this override before
    // the real one is set.
    ScopedEnv empty_key("OPENAI_API_KEY", "");
    EXPECT_EQ(Load()->api_key, "from-file");
  }
  ScopedEnv b2("OPENAI_BASE_URL", "http://127.0.0.1:1/v1");
  ScopedEnv k2("OPENAI_API_KEY", "env-key");
  ScopedEnv m2("YUQ_MODEL", "env-model");
  qb::Result<ClientConfig> env = Load();
  EXPECT_EQ(env->base_url, "http://127.0.0.1:1/v1");
  EXPECT_EQ(env->api_key, "env-key");
  EXPECT_EQ(env->model, "env-model");

  Settings s;
  s.providers["zeta"] = {};
  s.providers["Alpha"] = {};
  EXPECT_EQ(s.SortedProviderNames(), (std::vector<std::string>{"Alpha", "zeta"}));
  Provider p;
  EXPECT_TRUE(p.AddModel("m"));
  // AddModel reports whether the list changed, so a duplicate returns false.
  EXPECT_FALSE(p.AddModel("m"));
}

}  // namespace
}  // namespace harness::config
