// Quoting, word splitting and docker's complaint as the error text. The quoting cases run
// the quoted word through a real /bin/sh and compare the argument it receives.
#include "docker/command.h"

#include <gtest/gtest.h>

#include "base/process.h"

namespace quillo::docker {
namespace {

// What /bin/sh makes of `line`: each argument of printf, one per line ending in NUL.
std::string ShellArgs(const std::string& line) {
  auto out = base::RunProcess(base::Context::Background(), base::SpawnOptions{.argv = {"/bin/sh", "-c", "printf '%s\\0' " + line}});
  EXPECT_TRUE(out.has_value());
  return out ? out->out : "";
}

TEST(QuoteTest, EveryTextReachesTheShellAsOneUnchangedWord) {
  EXPECT_EQ(Quote("it's"), "'it'\\''s'");
  EXPECT_EQ(Quote(""), "''");
  for (std::string text : {"it's", "", "a b", "$(touch /tmp/x)", "`id`", "a;b|c&d", "line\nbreak", "'''", "\\'\\",
                           "* ? [a]", "${HOME}"}) {
    EXPECT_EQ(ShellArgs(Quote(text)), text + std::string(1, '\0')) << text;
  }
}

TEST(SplitWordsTest, ShellWordsWithoutExpansion) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"sleep 60", {"sleep", "60"}},
      {"  sleep\t60  ", {"sleep", "60"}},
      {"", {}},
      {"sleep 60; rm -rf ~", {"sleep", "60;", "rm", "-rf", "~"}},
      {"echo $(id) `id` $HOME", {"echo", "$(id)", "`id`", "$HOME"}},
      {"sh -c 'echo a; echo b'", {"sh", "-c", "echo a; echo b"}},
      {R"(echo "a \"b\" \$c \x")", {"echo", R"(a "b" $c \x)"}},
      {R"(a\ b c\\d)", {"a b", R"(c\d)"}},
      {"''", {""}},
      {"a''b \"\"", {"ab", ""}},
  };
  for (const Case& c : cases) {
    auto words = SplitWords(c.text);
    ASSERT_TRUE(words.has_value()) << c.text;
    EXPECT_EQ(*words, c.words) << c.text;
  }
  for (const char* bad : {"echo 'open", "echo \"open", "echo \"a\\\""}) {
    auto words = SplitWords(bad);
    ASSERT_FALSE(words.has_value()) << bad;
    EXPECT_EQ(words.error().message(), "unterminated quote in command");
  }
}

TEST(SplitWordsTest, QuotedWordsRunAsArgumentsOnly) {
  // Split, each word quoted, then handed to the shell: the words come back unchanged and
  // nothing of them runs.
  auto words = SplitWords("sleep 60; rm -rf ~ $(id) \"a b\"");
  ASSERT_TRUE(words.has_value());
  std::string line, expected;
  for (const std::string& w : *words) {
    line += " " + Quote(w);
    expected += w + std::string(1, '\0');
  }
  EXPECT_EQ(ShellArgs(line), expected);
}

TEST(ErrWrapTest, DockersComplaintBecomesTheWholeText) {
  const base::Error exit("exit status 1");
  std::string long_err(400, 'e');
  sshconn::RunError one_line(exit, "Error: No such container: x\n");
  sshconn::RunError blank(exit, " \n\t");
  sshconn::RunError long_one(exit, "  " + long_err + "\n");

  base::Error wrapped = ErrWrap(one_line.ToError(), &one_line);
  EXPECT_EQ(wrapped.message(), "Error: No such container: x");
  EXPECT_TRUE(wrapped.Is(exit));
  EXPECT_EQ(ErrWrap(long_one.ToError(), &long_one).message(), long_err);  // not cut at 300 bytes
  EXPECT_EQ(long_one.ToError().message().size(), 300u);
  EXPECT_EQ(ErrWrap(blank.ToError(), &blank).message(), "exit status 1");
  const base::Error timed_out("remote command timed out");
  EXPECT_TRUE(ErrWrap(timed_out, nullptr).Is(timed_out));
  EXPECT_EQ(ErrWrap(timed_out, nullptr).message(), "remote command timed out");
}

}  // namespace
}  // namespace quillo::docker
