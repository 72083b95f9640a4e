/*
 * Checks how the settings store turns a JSON file into a Settings record and back, using files
 * written by hand in a temporary folder. Each fixture test gets a fresh path, logger and store, so
 * nothing carries over between tests. Load is tried on missing, partial and damaged files, Save on
 * its exact bytes and file mode, and both in turn on what becomes of a damaged file. The last two
 * tests need no store and call helper functions on records built in memory.
 */
#include "store/settings_store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "store/store_testing.h"

namespace quillo::store {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Compared byte for byte, so key order, indentation and the missing final newline all count. An
// empty provider list is written as null, while keys such as smartCommands and terminalFontSize
// are left out altogether.
constexpr char kDefaultsFile[] = R"({
  "activeProvider": "",
  "providers": null,
  "theme": "dark",
  "language": "zh",
  "hostKeyPolicy": "tofu",
  "customAccent": "",
  "customMode": ""
})";

// Every field set, as this program writes it.
constexpr char kFullFile[] = R"({
  "activeProvider": "p1",
  "providers": [
    {
      "id": "p1",
      "name": "Local \u0026 fast",
      "kind": "claude",
      "baseUrl": "http://127.0.0.1:8080/v1",
      "model": "m1",
      "models": [
        "m1",
        "m2"
      ],
      "context": 128000
    },
    {
      "id": "p2",
      "name": "Other",
      "baseUrl": "https://api.example/v1",
      "model": "x"
    }
  ],
  "theme": "custom",
  "language": "en",
  "hostKeyPolicy": "strict",
  "customAccent": "#12abef",
  "customMode": "light",
  "aiDefaultMode": "review",
  "smartCommands": [
    {
      "id": "claude",
      "name": "Claude",
      "command": "claude",
      "builtin": true
    },
    {
      "id": "0b0c9a52-6f1e-4f7e-9a43-5b9e1f3c2d10",
      "command": "htop \u003e /dev/null",
      "dirs": [
        {
          "path": "/srv/app",
          "kind": "remote"
        }
      ],
      "background": true
    }
  ],
  "browserHome": "https://example.org/?a=1\u0026b=2",
  "browserFavorites": [
    "https://a.example"
  ],
  "terminalFontSize": 14,
  "terminalScrollback": 5000
})";

// Members are built in the order declared, and the order matters: the folder exists before the
// path is formed, the mutex and lines before the logger that captures them, and the logger before
// the store that points to it. Destruction runs the other way round, so the folder goes last.
class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestEnvironment(); }
  TempDir dir_;
  std::string path_ = dir_.File("settings.json");
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;
  base::Logger log_{base::LogLevel::kInfo, [this](std::string_view line) {
                      std::lock_guard lock(log_mu_);
                      log_lines_.emplace_back(line);
                    }};
  SettingsStore store_{path_, &log_};
};

TEST_F(SettingsStoreTest, MissingFileGivesDefaultsWithoutWriting) {
  Settings s = store_.Load();
  EXPECT_EQ(s.theme, "dark");
  EXPECT_EQ(s.language, "zh");
  EXPECT_EQ(s.host_key_policy, "tofu");
  EXPECT_TRUE(s.providers.empty());
  EXPECT_TRUE(s.smart_commands.empty());
  EXPECT_FALSE(std::filesystem::exists(path_));
  // A missing file does not count as damage, so nothing may be logged.
  EXPECT_TRUE(log_lines_.empty());
}

TEST_F(SettingsStoreTest, SavingDefaultsWritesTheExactForm) {
  ASSERT_TRUE(store_.Save(DefaultSettings()));
  EXPECT_EQ(ReadAll(path_), kDefaultsFile);
  EXPECT_EQ(Mode(path_), 0600u);
}

TEST_F(SettingsStoreTest, FullRecordRoundTripsByteForByte) {
  WriteAll(path_, kFullFile);
  Settings s = store_.Load();
  ASSERT_EQ(s.providers.size(), 2u);
  EXPECT_EQ(s.providers[0].context, 128000);
  EXPECT_EQ(s.smart_commands[1].dirs[0].kind, "remote");
  EXPECT_EQ(s.browser_home, "https://example.org/?a=1&b=2");
  ASSERT_TRUE(store_.Save(s));
  EXPECT_EQ(ReadAll(path_), kFullFile);
}

TEST_F(SettingsStoreTest, LoadFillsOnlyTheThreeDefaults) {
  // Only absent or empty values are filled in: "neon" and "sometimes" come through unchecked. A
  // file marked damaged gives up all its values, even those that read well before the error, and
  // logs one line.
  struct Case {
    const char* file;
    const char* theme;
    const char* language;
    const char* policy;
    bool damaged;
  } cases[] = {
      {R"({"theme": ""})", "dark", "zh", "tofu", false},
      {R"({"theme": "light", "language": "en"})", "light", "en", "tofu", false},
      {R"({"hostKeyPolicy": "sometimes", "theme": "neon"})", "neon", "zh", "sometimes", false},
      {R"({"THEME": "light"})", "light", "zh", "tofu", false},  // keys match without regard to case
      {"null", "dark", "zh", "tofu", false},
      {"", "dark", "zh", "tofu", false},
      {R"({"theme": "light", )", "dark", "zh", "tofu", true},
      {R"({"theme": "light", "terminalFontSize": 13.5})", "dark", "zh", "tofu", true},  // not partly used
      {R"({"theme": "light", "providers": {}})", "dark", "zh", "tofu", true},
      {"[]", "dark", "zh", "tofu", true},
  };
  for (const Case& c : cases) {
    WriteAll(path_, c.file);
    // All cases share one store and one log, so the count below must start from zero each time.
    log_lines_.clear();
    Settings s = store_.Load();
    EXPECT_EQ(s.theme, c.theme) << c.file;
    EXPECT_EQ(s.language, c.language) << c.file;
    EXPECT_EQ(s.host_key_policy, c.policy) << c.file;
    EXPECT_EQ(log_lines_.size(), c.damaged ? 1u : 0u) << c.file;
    EXPECT_EQ(ReadAll(path_), c.file) << "Load never writes";
  }
}

TEST_F(SettingsStoreTest, DamagedFileIsKeptBesideBeforeTheFirstSave) {
  // The text stops inside a provider's name, so the whole parse fails and the "light" before the
  // cut is not used.
  const std::string damaged = R"({"theme": "light", "providers": [{"id": "p1", "name": )";
  WriteAll(path_, damaged);
  Settings s = store_.Load();
  EXPECT_EQ(s.theme, "dark");
  ASSERT_EQ(log_lines_.size(), 1u);
  EXPECT_NE(log_lines_[0].find("level=WARN"), std::string::npos) << log_lines_[0];

  s.language = "en";
  // After this save the damaged bytes must be found at damaged_copy_path(), while path_ holds the
  // new record.
  ASSERT_TRUE(store_.Save(s));
  EXPECT_EQ(ReadAll(store_.damaged_copy_path()), damaged);
  EXPECT_EQ(Mode(store_.damaged_copy_path()), 0600u);
  EXPECT_EQ(store_.Load().language, "en");

  // Later saves replace a good file and leave the kept copy alone.
  s.theme = "light";
  ASSERT_TRUE(store_.Save(s));
  EXPECT_EQ(ReadAll(store_.damaged_copy_path()), damaged);
  EXPECT_EQ(store_.Load().theme, "light");
}

TEST(SettingsTest, EnsureBuiltinClaude) {
  std::vector<SmartCommand> none;
  // True means the list was changed, here by adding the entry.
  EXPECT_TRUE(EnsureBuiltinClaude(none));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].id, "claude");
  EXPECT_EQ(none[0].name, "Claude");
  EXPECT_EQ(none[0].command, "claude");
  EXPECT_TRUE(none[0].builtin);
  EXPECT_FALSE(none[0].background);
  EXPECT_TRUE(none[0].dirs.empty());

  std::vector<SmartCommand> user_edited = {{.id = "u1", .command = "ls"},
                                           {.id = "claude", .name = "Mine", .command = "claude --resume"}};
  // An entry with the id "claude" is enough: the user's own name, command and place in the list
  // stay as they are.
  EXPECT_FALSE(EnsureBuiltinClaude(user_edited));
  ASSERT_EQ(user_edited.size(), 2u);
  EXPECT_EQ(user_edited[1].name, "Mine");

  // Ids are compared with regard to case, so "Claude" is another entry. The built-in one is put in
  // front of it.
  std::vector<SmartCommand> other_case = {{.id = "Claude", .command = "x"}};
  EXPECT_TRUE(EnsureBuiltinClaude(other_case));
  ASSERT_EQ(other_case.size(), 2u);
  EXPECT_EQ(other_case[0].id, "claude");
  EXPECT_EQ(other_case[1].id, "Claude");
}

TEST(SettingsTest, FindProviderAndLegacyIds) {
  Settings s;
  // The id "p2" appears twice on purpose: the first match in list order, "b", must win.
  s.providers = {{.id = "openai", .name = "a"}, {.id = "p2", .name = "b"}, {.id = "p2", .name = "c"}};
  ASSERT_NE(FindProvider(s, "p2"), nullptr);
  EXPECT_EQ(FindProvider(s, "p2")->name, "b");
  EXPECT_EQ(FindProvider(s, "P2"), nullptr);
  for (const char* id : {"claude", "openai", "custom"}) EXPECT_TRUE(IsLegacyProviderId(id)) << id;
  for (const char* id : {"Claude", "p2", ""}) EXPECT_FALSE(IsLegacyProviderId(id)) << id;
}

}  // namespace
}  // namespace quillo::store
