/*
 * Checks how the data folder is found and prepared. The config folder comes from XDG_CONFIG_HOME
 * or else from HOME, and the quillo folder inside it is created, or taken over from an existing
 * varnel folder. The tests set the variables through scoped objects or hand a temporary config
 * folder straight to DataDirIn.
 */
#include "store/data_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "store/store_testing.h"
#include "testing/scoped_env.h"

namespace quillo::store {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

using ::quillo::testing::ScopedEnv;

TEST(DataDirTest, UserConfigDirFollowsXdgThenHome) {
  struct Case {
    // nullopt means no value at all, as distinct from an empty string. The second and third cases
    // differ only in this, and both fall back to HOME.
    std::optional<std::string> xdg, home;
    std::string want;  // empty: an error
    std::string want_error;
  } cases[] = {
      {"/cfg", "/home/u", "/cfg", ""},
      {"", "/home/u", "/home/u/.config", ""},
      {std::nullopt, "/home/u", "/home/u/.config", ""},
      {"relative/cfg", "/home/u", "", "path in $XDG_CONFIG_HOME is relative"},
      {std::nullopt, std::nullopt, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
  };
  for (const Case& c : cases) {
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    auto dir = UserConfigDir();
    // The fourth case fails although HOME is usable: a relative path is reported, not passed over.
    if (c.want.empty()) {
      ASSERT_FALSE(dir) << c.want_error;
      EXPECT_EQ(dir.error().message(), c.want_error);
    } else {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(*dir, c.want);
    }
  }
}

TEST(DataDirTest, AppDataDirCreatesQuilloWithPrivateMode) {
  TempDir cfg;
  // Neither of these two folders has been made, so AppDataDir must create the parents along with
  // its own folder.
  ScopedEnv xdg("XDG_CONFIG_HOME", cfg.File("nested/config"));
  auto dir = AppDataDir();
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, cfg.File("nested/config/quillo"));
  EXPECT_TRUE(std::filesystem::is_directory(*dir));
  EXPECT_EQ(Mode(*dir), 0700u);
  // A second start finds it as it is.
  auto again = AppDataDir();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *dir);
}

TEST(DataDirTest, LegacyFolderMovesWhenQuilloIsMissing) {
  TempDir cfg;
  // A nested folder with a file in it shows that the whole tree moves, not just the top level.
  std::filesystem::create_directories(cfg.File("varnel/conversations/c1"));
  WriteAll(cfg.File("varnel/connections.json"), "[]");
  WriteAll(cfg.File("varnel/conversations/c1/x"), "note");

  auto dir = DataDirIn(cfg.path());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_FALSE(std::filesystem::exists(cfg.File("varnel")));
  EXPECT_EQ(ReadAll(cfg.File("quillo/connections.json")), "[]");
  EXPECT_EQ(ReadAll(cfg.File("quillo/conversations/c1/x")), "note");
}

TEST(DataDirTest, LegacyFolderStaysWhenQuilloExists) {
  TempDir cfg;
  std::filesystem::create_directories(cfg.File("varnel"));
  std::filesystem::create_directories(cfg.File("quillo"));
  WriteAll(cfg.File("varnel/connections.json"), "old");
  WriteAll(cfg.File("quillo/connections.json"), "new");

  auto dir = DataDirIn(cfg.path());
  ASSERT_TRUE(dir) << dir.error().message();
  // Different contents in the two files make a move, a merge or an overwrite visible.
  EXPECT_EQ(ReadAll(cfg.File("varnel/connections.json")), "old");
  EXPECT_EQ(ReadAll(cfg.File("quillo/connections.json")), "new");
}

TEST(DataDirTest, UnusableConfigFolderIsAnError) {
  TempDir cfg;
  WriteAll(cfg.File("plainfile"), "x");  // a file where a folder should be
  EXPECT_FALSE(DataDirIn(cfg.File("plainfile")));
}

}  // namespace
}  // namespace quillo::store
