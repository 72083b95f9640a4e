/*
 * Checks the two choices made before a local shell starts: the environment it gets and the program
 * that is run. EnvironFrom is fed lists of entries and must return them untouched, with at most
 * one extended PATH entry added at the end. ChooseShell is given a preferred path and a fixed
 * list, and is tried on files in a temporary folder, so the result doesn't depend on the shells
 * installed on the machine.
 */
#include "localshell/environ.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "localshell/shell.h"

namespace quillo::localshell {
namespace {

TEST(EnvironTest, AddsMissingPathElementsLast) {
  struct Case {
    std::vector<std::string> env;
    std::string added;  // the entry expected at the end; empty: env unchanged
  } cases[] = {
      {{"A=1", "PATH=/usr/local/bin:/usr/bin"}, "PATH=/usr/local/bin:/usr/bin:/opt/homebrew/bin:/opt/local/bin"},
      {{"PATH=/usr/local/bin:/opt/homebrew/bin:/opt/local/bin"}, ""},
      {{"PATH=/opt/local/bin/:/opt/homebrew/bin:/usr/local/bin//"}, ""},  // trailing slashes name the same folder
      // Elements count, not substrings.
      {{"PATH=/usr/local/bin2:/x/opt/homebrew/bin:/opt/local/bin"},
       "PATH=/usr/local/bin2:/x/opt/homebrew/bin:/opt/local/bin:/usr/local/bin:/opt/homebrew/bin"},
      {{"PATH="}, "PATH=/usr/local/bin:/opt/homebrew/bin:/opt/local/bin"},
      {{"HOME=/h"}, "PATH=/usr/local/bin:/opt/homebrew/bin:/opt/local/bin"},
      // The first PATH entry is the one the program sees.
      {{"PATH=/bin", "PATH=/usr/local/bin"}, "PATH=/bin:/usr/local/bin:/opt/homebrew/bin:/opt/local/bin"},
  };
  for (const Case& c : cases) {
    auto out = EnvironFrom(c.env);
    if (c.added.empty()) {
      EXPECT_EQ(out, c.env);
      continue;
    }
    // The old PATH entry stays in place and the extended one comes after it, so the list grows by
    // exactly one.
    ASSERT_EQ(out.size(), c.env.size() + 1);
    EXPECT_TRUE(std::equal(c.env.begin(), c.env.end(), out.begin()));
    EXPECT_EQ(out.back(), c.added);
  }
}

TEST(EnvironTest, ChooseShellTakesFirstExistingCandidate) {
  auto dir = std::filesystem::temp_directory_path() / ("quillo-shells-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The files are empty and not made executable, so existing is enough to be chosen.
  for (const char* name : {"fish", "zsh", "bash", "dash"}) std::ofstream(dir / name) << "";
  auto path = [&](const char* name) { return (dir / name).string(); };
  struct Case {
    std::string shell_env;
    std::vector<std::string> fixed;
    std::string want_path;
    std::vector<std::string> want_args;
  } cases[] = {
      {path("fish"), {path("bash")}, path("fish"), {"-l"}},
      {"", {path("missing"), path("zsh"), path("bash")}, path("zsh"), {"-l"}},
      {path("missing"), {path("dash")}, path("dash"), {}},
      {"", {path("bash")}, path("bash"), {"-l"}},
  };
  for (const Case& c : cases) {
    auto choice = ChooseShell(c.shell_env, c.fixed);
    ASSERT_TRUE(choice) << c.want_path;
    EXPECT_EQ(choice->path, c.want_path);
    EXPECT_EQ(choice->name, std::filesystem::path(c.want_path).filename().string());
    EXPECT_EQ(choice->args, c.want_args);
  }
  auto none = ChooseShell(path("nope"), {path("missing")});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no usable local shell found");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillo::localshell
