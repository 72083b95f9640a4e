// SettingsAPI against a real settings file and credential store.
#include "app/settings/settings_api.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "service_fixture.h"

namespace quillo::app {
namespace {

using testing::ServiceTest;

// Sets only the id and name; the other members keep their defaults, so tests state just what they
// depend on.
store::ProviderConfig Provider(std::string id, std::string name) {
  store::ProviderConfig p;
  p.id = std::move(id);
  p.name = std::move(name);
  return p;
}

class SettingsApiTest : public ServiceTest {
 protected:
  SettingsAPI& api() { return *app_->Service<SettingsAPI>(); }
  // Reads through the store on each call, so tests compare what was saved and not what the service
  // returned.
  store::Settings Stored() { return app_->settings_store().Load(); }
  void Store(const store::Settings& s) { ASSERT_TRUE(app_->settings_store().Save(s)); }
};

TEST_F(SettingsApiTest, UpdateMergesOnlyWhatWasSent) {
  store::Settings s = store::DefaultSettings();
  s.custom_accent = "#ff0000";
  s.ai_default_mode = "auto";
  s.terminal_font_size = 14;
  s.terminal_scrollback = 5000;
  s.providers = {Provider("p1", "One")};
  s.providers[0].kind = "claude";
  s.providers[0].base_url = "https://a";
  s.providers[0].model = "m1";
  s.providers[0].models = {"m1"};
  s.providers[0].context = 9;
  Store(s);

  // The page sends one member at a time; everything else arrives empty.
  ASSERT_EQ(Call("SettingsAPI", "Update", R"([{"theme":"light"}])"), "null");
  store::Settings got = Stored();
  EXPECT_EQ(got.theme, "light");
  // Language and host key policy were never set here: these are the defaults, which an empty
  // member in the update must not wipe out.
  EXPECT_EQ(got.language, "zh");
  EXPECT_EQ(got.host_key_policy, "tofu");
  EXPECT_EQ(got.custom_accent, "#ff0000");
  EXPECT_EQ(got.ai_default_mode, "auto");
  EXPECT_EQ(got.terminal_font_size, 14);
  EXPECT_EQ(got.terminal_scrollback, 5000);
  ASSERT_EQ(got.providers.size(), 1u);

  // The cases run in order on one stored state, so each row expects what the earlier rows left. An
  // unknown mode is ignored. Font sizes are held to 8 through 32, making 100 into 32 and -5 into
  // 8; scrollback is held to 100 through 100000. A 0 means not sent and changes nothing.
  struct Case {
    const char* view;
    std::string mode;
    int font, scrollback;
  } cases[] = {
      {R"({"aiDefaultMode":"manual"})", "auto", 14, 5000},
      {R"({"aiDefaultMode":"review"})", "review", 14, 5000},
      {R"({"terminalFontSize":100})", "review", 32, 5000},
      {R"({"terminalFontSize":-5})", "review", 8, 5000},
      {R"({"terminalFontSize":0,"terminalScrollback":0})", "review", 8, 5000},
      {R"({"terminalScrollback":7})", "review", 8, 100},
      {R"({"terminalScrollback":1000000})", "review", 8, 100000},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Call("SettingsAPI", "Update", std::string("[") + c.view + "]"), "null") << c.view;
    got = Stored();
    EXPECT_EQ(got.ai_default_mode, c.mode) << c.view;
    EXPECT_EQ(got.terminal_font_size, c.font) << c.view;
    EXPECT_EQ(got.terminal_scrollback, c.scrollback) << c.view;
  }

  // A provider with an empty kind keeps the stored kind but takes every other member as sent.
  ASSERT_EQ(Call("SettingsAPI", "Update", R"([{"providers":[{"id":"p1","name":"Renamed","baseUrl":"https://b"}]}])"), "null");
  got = Stored();
  ASSERT_EQ(got.providers.size(), 1u);
  EXPECT_EQ(got.providers[0].kind, "claude");
  EXPECT_EQ(got.providers[0].name, "Renamed");
  EXPECT_EQ(got.providers[0].model, "");
  EXPECT_TRUE(got.providers[0].models.empty());
  EXPECT_EQ(got.providers[0].context, 0);
  // An unknown id is appended as sent; the stored one stays.
  ASSERT_EQ(Call("SettingsAPI", "Update", R"([{"providers":[{"id":"p2","name":"Two","model":"x","hasKey":true}]}])"), "null");
  got = Stored();
  ASSERT_EQ(got.providers.size(), 2u);
  EXPECT_EQ(got.providers[1].id, "p2");
  EXPECT_EQ(got.providers[1].kind, "");
}

// The page sends one change after another without waiting, and calls run on several threads.
TEST_F(SettingsApiTest, ChangesSentAtOnceAreAllKept) {
  // Every thread changes a different member of the same settings. If two of them loaded before
  // either saved, the later save would put back the old value of the other's member, and one check
  // below would fail.
  for (int round = 0; round < 20; round++) {
    std::vector<std::thread> ts;
    ts.emplace_back([&] { EXPECT_TRUE(api().Update(SettingsView{.theme = "custom"})); });
    // The remainder keeps the colour at six digits once the round number reaches 10.
    ts.emplace_back([&] { EXPECT_TRUE(api().Update(SettingsView{.custom_accent = "#00000" + std::to_string(round % 10)})); });
    // The sizes run from 10 to 29, inside the permitted range, so the value read back is never a
    // clamped one.
    ts.emplace_back([&] { EXPECT_TRUE(api().Update(SettingsView{.terminal_font_size = 10 + round})); });
    // This is another method writing the same settings, so it has to be serialised with Update and
    // not just with itself.
    ts.emplace_back([&] { EXPECT_TRUE(api().SetBrowserSettings({.home = "https://h" + std::to_string(round), .favorites = {}})); });
    for (auto& t : ts) t.join();
    store::Settings got = Stored();
    EXPECT_EQ(got.theme, "custom") << round;
    EXPECT_EQ(got.custom_accent, "#00000" + std::to_string(round % 10)) << round;
    EXPECT_EQ(got.terminal_font_size, 10 + round) << round;
    EXPECT_EQ(got.browser_home, "https://h" + std::to_string(round)) << round;
    // Back to the defaults, or the next round could find this round's "custom" theme and miss a
    // lost change.
    Store(store::DefaultSettings());
  }
}

TEST_F(SettingsApiTest, HostKeyPolicyIsOneOfTwoAndIsAppliedAfterEverySave) {
  // The match is exact: upper case and a trailing space are refused, not corrected. The check
  // after the loop shows that a refused value was not saved.
  for (const char* bad : {"TOFU", "none", "strict "}) {
    std::string got = Call("SettingsAPI", "Update", std::string(R"([{"hostKeyPolicy":")") + bad + R"("}])");
    EXPECT_EQ(got, std::string("!host key policy \"") + bad + "\": want \"tofu\" or \"strict\"");
  }
  EXPECT_EQ(Stored().host_key_policy, "tofu");

  ASSERT_EQ(Call("SettingsAPI", "Update", R"([{"hostKeyPolicy":"strict"}])"), "null");
  EXPECT_EQ(Stored().host_key_policy, "strict");
  // The checker now refuses a host it does not know: a key offered by an unknown host fails.
  auto callback = app_->ssh().HostKeys();
  // The key starts with a four-byte length of 11, followed by the 11 letters of its type. The
  // explicit size of 15 is needed because a plain C string would end at the first zero byte.
  base::Status st = callback.check("192.0.2.1", "192.0.2.1:22", std::string("\0\0\0\x0bssh-ed25519", 15));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("strict mode rejects unknown hosts"), std::string::npos) << st.error().message();

  // A save that fails leaves the checker as it was and returns the store's error.
  ASSERT_EQ(Call("SettingsAPI", "Update", R"([{"hostKeyPolicy":"tofu"}])"), "null");
  std::filesystem::remove_all(app_->data_dir());
  // With a plain file where the data folder was, nothing can be written beneath that path, so the
  // next save has to fail.
  ASSERT_TRUE(base::WriteFileAtomic(app_->data_dir(), "a file where the folder was", 0600));
  EXPECT_TRUE(Call("SettingsAPI", "Update", R"([{"hostKeyPolicy":"strict"}])").starts_with("!"));
  // The unknown host is still accepted, so the checker stayed on "tofu". The new policy may be
  // applied only after the save has succeeded.
  EXPECT_TRUE(app_->ssh().HostKeys().check("192.0.2.1", "192.0.2.1:22", std::string("\0\0\0\x0bssh-ed25519", 15)));
}

TEST_F(SettingsApiTest, GetDropsKeylessLegacyProvidersOnlyWhenTheKeyWasRead) {
  store::Settings s = store::DefaultSettings();
  s.active_provider = "openai";
  // The three cases: "openai" has no key and is dropped, "claude" is kept by the key stored below,
  // and "mine" stays without a key because only legacy ids are dropped.
  s.providers = {Provider("openai", "OpenAI"), Provider("claude", "Claude"), Provider("mine", "Mine")};
  Store(s);
  ASSERT_TRUE(app_->credential_store().SetSecret("ai:claude", "sk-1"));

  // While the secrets file cannot be read, nothing is dropped and no key counts as present.
  const std::string secrets = base::ReadFile(DataFile("secrets.json")).value();
  WriteDataFile("secrets.json", "{not json");
  std::string view = Call("SettingsAPI", "Get", "[]");
  EXPECT_EQ(view,
            R"({"activeProvider":"openai","providers":[{"id":"openai","name":"OpenAI","baseUrl":"","model":"","hasKey":false},)"
            R"({"id":"claude","name":"Claude","baseUrl":"","model":"","hasKey":false},)"
            R"({"id":"mine","name":"Mine","baseUrl":"","model":"","hasKey":false}],)"
            R"("theme":"dark","language":"zh","hostKeyPolicy":"tofu","customAccent":"","customMode":""})");
  // A failed read looks like a missing key in the view, but it must not cost the user a stored
  // provider.
  EXPECT_EQ(Stored().providers.size(), 3u);

  WriteDataFile("secrets.json", secrets);
  view = Call("SettingsAPI", "Get", "[]");
  EXPECT_EQ(view,
            R"({"activeProvider":"","providers":[{"id":"claude","name":"Claude","baseUrl":"","model":"","hasKey":true},)"
            R"({"id":"mine","name":"Mine","baseUrl":"","model":"","hasKey":false}],)"
            R"("theme":"dark","language":"zh","hostKeyPolicy":"tofu","customAccent":"","customMode":""})");
  // Get writes the cleaned list back as well. The active provider pointed at the dropped entry, so
  // it is emptied instead of naming one that no longer exists.
  store::Settings saved = Stored();
  EXPECT_EQ(saved.active_provider, "");
  ASSERT_EQ(saved.providers.size(), 2u);
  EXPECT_EQ(saved.providers[0].id, "claude");
  // The key itself never crosses the bridge.
  EXPECT_EQ(view.find("sk-1"), std::string::npos);
}

TEST_F(SettingsApiTest, SmartCommandsKeepTheBuiltinFirstAndCleanWhatIsGiven) {
  // Reading an empty list adds the built-in command and saves it, so later calls find it in the
  // store.
  auto fresh = api().GetSmartCommands();
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), 1u);
  EXPECT_EQ((*fresh)[0].id, "claude");
  EXPECT_TRUE((*fresh)[0].builtin);
  EXPECT_EQ(Stored().smart_commands.size(), 1u);  // saved

  // The first entry claims the built-in's id and flag, so it is kept as an ordinary command under
  // a new id. The one with a blank command is dropped. Folders are trimmed before comparing: the
  // second "/a" goes, the first keeps its kind, and "Remote" becomes local because only the exact
  // "remote" counts.
  ASSERT_EQ(Call("SettingsAPI", "SetSmartCommands",
                 R"([[{"id":"claude","name":" Mine ","command":" ls -la ","builtin":true,)"
                 R"("dirs":[{"path":" /a ","kind":"remote"},{"path":"/a","kind":"local"},{"path":"  ","kind":"local"},{"path":"/b","kind":"Remote"}]},)"
                 R"({"id":"x","command":"   "},{"id":" keep ","command":"top","background":true}]])"),
            "null");
  store::Settings s = Stored();
  ASSERT_EQ(s.smart_commands.size(), 3u);
  EXPECT_EQ(s.smart_commands[0].id, "claude");
  EXPECT_TRUE(s.smart_commands[0].builtin);
  EXPECT_EQ(s.smart_commands[0].command, "claude");
  const store::SmartCommand& mine = s.smart_commands[1];
  // A random UUID is 36 characters long with its version digit, 4, at index 14. The value differs
  // on every run, so only this shape can be checked.
  EXPECT_EQ(mine.id.size(), 36u);
  EXPECT_EQ(mine.id[14], '4');
  EXPECT_EQ(mine.name, "Mine");
  EXPECT_EQ(mine.command, "ls -la");
  EXPECT_FALSE(mine.builtin);
  ASSERT_EQ(mine.dirs.size(), 2u);
  EXPECT_EQ(mine.dirs[0].path, "/a");
  EXPECT_EQ(mine.dirs[0].kind, "remote");
  EXPECT_EQ(mine.dirs[1].path, "/b");
  EXPECT_EQ(mine.dirs[1].kind, "local");
  EXPECT_EQ(s.smart_commands[2].id, "keep");
  EXPECT_TRUE(s.smart_commands[2].background);

  // Folders of one command.
  EXPECT_EQ(Call("SettingsAPI", "AddSmartDir", R"(["keep", "  ", "local"])"), "!empty path");
  EXPECT_EQ(Call("SettingsAPI", "AddSmartDir", R"(["nope", "/x", "local"])"), "!unknown smart command");
  ASSERT_TRUE(api().AddSmartDir("keep", " /srv ", "Remote"));
  // Folders are compared by path alone: the different kind neither adds a second entry nor changes
  // the stored "local".
  ASSERT_TRUE(api().AddSmartDir("keep", "/srv", "remote"));  // already there: unchanged
  ASSERT_TRUE(api().AddSmartDir("keep", "/opt", "remote"));
  s = Stored();
  ASSERT_EQ(s.smart_commands[2].dirs.size(), 2u);
  EXPECT_EQ(s.smart_commands[2].dirs[0].path, "/srv");
  EXPECT_EQ(s.smart_commands[2].dirs[0].kind, "local");
  EXPECT_EQ(s.smart_commands[2].dirs[1].kind, "remote");
  ASSERT_TRUE(api().RemoveSmartDir("keep", " /srv"));  // not trimmed: matches nothing
  EXPECT_EQ(Stored().smart_commands[2].dirs.size(), 2u);
  ASSERT_TRUE(api().RemoveSmartDir("keep", "/srv"));
  s = Stored();
  ASSERT_EQ(s.smart_commands[2].dirs.size(), 1u);
  EXPECT_EQ(s.smart_commands[2].dirs[0].path, "/opt");
  // The built-in command takes folders too.
  ASSERT_TRUE(api().AddSmartDir("claude", "/work", "remote"));
  EXPECT_EQ(Stored().smart_commands[0].dirs.size(), 1u);
}

TEST_F(SettingsApiTest, BrowserSettingsAreTrimmedAndDeduplicated) {
  EXPECT_EQ(Call("SettingsAPI", "GetBrowserSettings", "[]"), R"({"home":"","favorites":[]})");
  // Trimming comes before the duplicate check, so " a " and "a" become one entry and the first
  // position is kept. Case counts, so "A" stays.
  ASSERT_EQ(Call("SettingsAPI", "SetBrowserSettings", R"([{"home":" https://h ","favorites":[" a ","a","","b","A"]}])"),
            "null");
  EXPECT_EQ(Call("SettingsAPI", "GetBrowserSettings", "[]"), R"({"home":"https://h","favorites":["a","b","A"]})");
  // This call replaces the settings as a whole: the favorites left out here are cleared, whereas
  // Update would keep a member that was not sent.
  ASSERT_EQ(Call("SettingsAPI", "SetBrowserSettings", R"([{"home":"  "}])"), "null");
  EXPECT_EQ(Call("SettingsAPI", "GetBrowserSettings", "[]"), R"({"home":"","favorites":[]})");
}

TEST_F(SettingsApiTest, PickDirectoryAsksTheFolderDialogAndTreatsFailureAsCancel) {
  // The answers are used up in this order, one for each dialog: a chosen folder, an empty cancel,
  // and a failure marked by "!". The page gets an empty string for both of the last two.
  desktop_->script().Push("/home/me/projects");
  desktop_->script().Push("");
  desktop_->script().Push("!no display");
  EXPECT_EQ(Call("SettingsAPI", "PickDirectory", R"(["Choose a folder"])"), R"("/home/me/projects")");
  EXPECT_EQ(Call("SettingsAPI", "PickDirectory", R"(["Choose a folder"])"), R"("")");
  EXPECT_EQ(Call("SettingsAPI", "PickDirectory", R"(["Choose a folder"])"), R"("")");
  // Three entries show that each call asked its own dialog, even after a cancel.
  ASSERT_EQ(desktop_->script().Kinds(), (std::vector<std::string>{"open-folder", "open-folder", "open-folder"}));
  EXPECT_EQ(desktop_->script().Asked()[0].title, "Choose a folder");
}

}  // namespace
}  // namespace quillo::app
