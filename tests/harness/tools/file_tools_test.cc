/*
 * Runs the read, write and edit tools against real temporary folders and checks their replies and
 * what is left on disk. A fixture test calls Make first, which builds the policy and registers the
 * tools; calls then go through the registry by tool name with JSON arguments. A write that the
 * policy refuses as outside is put to the scripted host, which records the question and gives the
 * answer the test has set. One policy lives for a whole test, so earlier reads, writes and denials
 * change what later calls may do. Two tests race the tools against a thread that swaps real files
 * or folders for links, and the last one calls the path helpers without the registry.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>

#include <atomic>
#include <iterator>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "harness/tools/fs_tools.h"
#include "harness/tools/paths.h"
#include "harness/tools/scripted_host.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
namespace qb = quillo::base;
using testing::Call;
using testing::ModeOf;
using testing::ReadText;
using testing::ScriptedHost;
using testing::TempDir;
using testing::WriteText;

// Numbers start at 1 to match the tool's own numbering, so line k of the file reads "line k" and a
// window shifted by one shows up at once.
std::string Lines(int n, std::string_view end = "\n") {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + std::string(end);
  return s;
}

class FileToolsTest : public ::testing::Test {
 protected:
  // Must run before any Call, since the registry starts empty. With observe on, writes outside the
  // workspace are refused and an existing file has to be read before it is changed; with it off
  // neither rule applies.
  void Make(bool observe, bool read_limit = false) {
    // The policy shares the host object with the fixture, so a test can change host->escalation
    // after Make and the next question gets the new answer.
    policy = std::make_shared<FsPolicy>(ws.path(), observe, read_limit, host);
    artifacts = std::make_shared<Artifacts>(art.path());
    RegisterFs(reg, ws.path(), policy, artifacts);
  }
  // Declared first, so these folders are destroyed last, after the registry and policy that were
  // built on their paths.
  TempDir ws, art, outside;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  std::shared_ptr<FsPolicy> policy;
  std::shared_ptr<Artifacts> artifacts;
  Registry reg;
};

TEST_F(FileToolsTest, ReadShowsNumberedWindows) {
  Make(false);
  WriteText(ws / "three.txt", "a\nb\nc\n");
  WriteText(ws / "crlf.txt", "a\r\nb\r\n");
  WriteText(ws / "25.txt", Lines(25));
  WriteText(ws / "6000.txt", Lines(6000));
  WriteText(ws / "nofinal.txt", "x\ny");
  // The two lengths sit on either side of the 2000-character cut: 2001 must be shortened and 2000
  // must come back whole.
  WriteText(ws / "long.txt", std::string(2001, 'x') + "\n" + std::string(2000, 'y') + "\n");
  std::string wide;
  // "é" takes two bytes in UTF-8, so this line has 2001 characters in 4002 bytes. The expected
  // output keeps 4000 bytes, which shows that the cut counts characters and does not split one.
  for (int i = 0; i < 2001; ++i) wide += "é";
  WriteText(ws / "wide.txt", wide);
  struct Case {
    std::string args;
    std::string want;
  };
  // The huge offsets guard the window arithmetic: the first is the largest signed 64-bit value,
  // and 9223372036854775000 + 2000 would pass that value by 1193. Both must be reported as beyond
  // the end instead of wrapping round.
  std::vector<Case> cases = {
      {R"({"file_path":"three.txt"})", "three.txt (3 lines total, showing 1-3):\n1\ta\n2\tb\n3\tc\n"},
      {R"({"file_path":"three.txt","offset":9223372036854775807})",
       "(offset 9223372036854775807 beyond end of file, 3 lines total)"},
      {R"({"file_path":"three.txt","offset":9223372036854775000,"limit":2000})",
       "(offset 9223372036854775000 beyond end of file, 3 lines total)"},
      {R"({"file_path":"crlf.txt"})", "crlf.txt (2 lines total, showing 1-2):\n1\ta\r\n2\tb\r\n"},
      {R"({"file_path":"nofinal.txt","offset":2})", "nofinal.txt (2 lines total, showing 2-2):\n2\ty\n"},
      {R"({"file_path":"25.txt","limit":10})",
       "25.txt (25 lines total, showing 1-10):\n" + [] {
         std::string s;
         for (int i = 1; i <= 10; ++i) s += std::to_string(i) + "\tline " + std::to_string(i) + "\n";
         return s;
       }() + "(15 more lines below; continue with offset=11)"},
      {R"({"file_path":"25.txt","offset":30})", "(offset 30 beyond end of file, 25 lines total)"},
      {R"({"file_path":"wide.txt"})", "wide.txt (1 lines total, showing 1-1):\n1\t" +
                                          wide.substr(0, 2000 * 2) + "…\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "read", c.args).text, c.want) << c.args;

  std::string long_out = Call(reg, "read", R"({"file_path":"long.txt"})").text;
  EXPECT_NE(long_out.find("1\t" + std::string(2000, 'x') + "…\n"), std::string::npos);
  EXPECT_NE(long_out.find("2\t" + std::string(2000, 'y') + "\n"), std::string::npos);

  std::string def = Call(reg, "read", R"({"file_path":"6000.txt","offset":-5,"limit":0})").text;
  EXPECT_TRUE(def.starts_with("6000.txt (6000 lines total, showing 1-2000):\n1\tline 1\n")) << def.substr(0, 80);
  EXPECT_TRUE(def.ends_with("2000\tline 2000\n(4000 more lines below; continue with offset=2001)"));
  // A limit above 5000 is cut to 5000, not refused: 6000 - 5000 leaves 1000 lines, starting at
  // 5001.
  std::string capped = Call(reg, "read", R"({"file_path":"6000.txt","limit":9000})").text;
  EXPECT_TRUE(capped.starts_with("6000.txt (6000 lines total, showing 1-5000):\n"));
  EXPECT_TRUE(capped.ends_with("(1000 more lines below; continue with offset=5001)"));
}

TEST_F(FileToolsTest, ReadRefusesWhatItCannotUse) {
  Make(false);
  fs::create_directories(ws / "dir");
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // a tool that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0644), 0);
  // The file type has to be judged behind the link: the link's own type says nothing about what a
  // read would reach.
  fs::create_symlink(ws / "fifo", ws / "to-fifo");
  // /dev/zero never reaches an end, so reading it whole would not finish.
  fs::create_symlink("/dev/zero", ws / "zero");
  int fd = ::open((ws / "huge.txt").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // 300 * 1024 * 1024 is 314572800 bytes, above the limit of 268435456, so the refusal must come
  // from the size and not from reading the content.
  ASSERT_EQ(::ftruncate(fd, 300LL * 1024 * 1024), 0);  // sparse: costs no disk
  ::close(fd);
  struct Case {
    std::string path;
    std::string want;
  };
  std::vector<Case> cases = {
      {"", "error: file_path is required"},
      {"dir", "error: \"dir\" is a directory; use glob to discover files"},
      {"missing.txt", "error: stat " + (ws / "missing.txt") + ": no such file or directory"},
      {"fifo", "error: \"fifo\" is not a regular file"},
      {"to-fifo", "error: \"to-fifo\" is not a regular file"},
      {"zero", "error: \"zero\" is not a regular file"},
      {"huge.txt", "error: \"huge.txt\" is too large (314572800 bytes; the limit is 268435456)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Call(reg, "read", R"({"file_path":")" + c.path + R"("})").text, c.want) << c.path;
  }
  // A number where a string is expected fails while the arguments are parsed, before any path is
  // looked at.
  EXPECT_TRUE(Call(reg, "read", R"({"file_path":3})").text.starts_with("error: invalid arguments "));
}

TEST_F(FileToolsTest, WriteAndEditUnderTheWritePolicy) {
  Make(true);
  WriteText(ws / "old.txt", "one two two\n");
  ::chmod((ws / "old.txt").c_str(), 0600);
  WriteText(ws / "empty.txt", "");

  // A new file in new folders.
  Result w = Call(reg, "write", R"({"file_path":"a/b/new.txt","content":"héllo"})");
  // The count is in bytes: "héllo" has five characters but six bytes.
  EXPECT_EQ(w.text, "wrote 6 bytes to a/b/new.txt");
  EXPECT_EQ(ReadText(ws / "a/b/new.txt"), "héllo");
  // Just the owner's read and write bits are compared; those of group and others are left open.
  EXPECT_EQ(ModeOf(ws / "a/b/new.txt") & 0600, 0600u);
  EXPECT_EQ(ModeOf(ws / "a"), 0755u);
  // Written here: may be edited at once.
  EXPECT_EQ(Call(reg, "edit", R"({"file_path":"a/b/new.txt","old_string":"é","new_string":"e"})").text,
            "edited a/b/new.txt (1 replacement)");
  EXPECT_EQ(ReadText(ws / "a/b/new.txt"), "hello");

  // An existing file needs a read first; an empty file's read does not count.
  EXPECT_TRUE(Call(reg, "edit", R"({"file_path":"old.txt","old_string":"one","new_string":"1"})")
                  .text.starts_with("error: refusing to modify \"old.txt\": read it first"));
  // The default offset of 1 already lies past the end of a file with 0 lines, so no content was
  // shown and the file stays unread for the policy.
  EXPECT_EQ(Call(reg, "read", R"({"file_path":"empty.txt"})").text, "(offset 1 beyond end of file, 0 lines total)");
  EXPECT_TRUE(Call(reg, "write", R"({"file_path":"empty.txt","content":"x"})").text.starts_with("error: refusing"));
  // Called for its effect on the policy: without this read every edit of old.txt below would be
  // refused before its own check is reached.
  Call(reg, "read", R"({"file_path":"old.txt"})");
  struct Case {
    std::string args;
    std::string want;
  };
  // The order matters, as the cases share one file. The failing ones leave "one two two" alone,
  // replacing all "two" gives "one 2 2", and deleting all " 2" leaves "one". gone.txt does not
  // exist, so no earlier read is asked for and the edit fails at the open.
  std::vector<Case> cases = {
      {R"({"file_path":"old.txt","old_string":"two","new_string":"2"})",
       "error: old_string appears 2 times in old.txt; provide a more specific old_string or set replace_all=true"},
      {R"({"file_path":"old.txt","old_string":"zzz","new_string":"2"})", "error: old_string not found in old.txt"},
      {R"({"file_path":"old.txt","old_string":"","new_string":"2"})",
       "error: old_string is required (use new_string=\"\" deletion with a non-empty old_string)"},
      {R"({"file_path":"","old_string":"a"})", "error: file_path is required"},
      {R"({"file_path":"old.txt","old_string":"two","new_string":"2","replace_all":true})",
       "edited old.txt (2 replacements)"},
      {R"({"file_path":"old.txt","old_string":" 2","new_string":"","replace_all":true})", "edited old.txt (2 replacements)"},
      {R"({"file_path":"gone.txt","old_string":"a","new_string":"b"})",
       "error: open " + (ws / "gone.txt") + ": no such file or directory"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "edit", c.args).text, c.want) << c.args;
  EXPECT_EQ(ReadText(ws / "old.txt"), "one\n");
  EXPECT_EQ(ModeOf(ws / "old.txt"), 0600u) << "an existing file keeps its mode";
  // A failed edit must not leave a new file behind.
  EXPECT_FALSE(fs::exists(ws / "gone.txt"));
}

TEST_F(FileToolsTest, WritesOutsideAskTheHostOrRetryOnce) {
  Make(true);
  std::string target = outside / "out.txt";
  // The host declines: the sandbox refusal stands.
  Result denied = Call(reg, "write", R"({"file_path":")" + target + R"(","content":"x"})");
  EXPECT_TRUE(denied.text.starts_with("error: [sandbox: file access denied under write-workspace mode] path \"" + target));
  // One refused call asks the host exactly once.
  ASSERT_EQ(host->escalations().size(), 1u);
  EXPECT_EQ(host->escalations()[0].tool, "write");
  EXPECT_EQ(host->escalations()[0].permission, "danger-full-access");
  EXPECT_EQ(host->escalations()[0].reason, "写入工作区外: " + target);
  EXPECT_FALSE(fs::exists(target));
  // Asking consumed the record: a retry with sandbox_permissions finds none.
  EXPECT_TRUE(Call(reg, "write", R"({"file_path":")" + target +
                                     R"(","content":"x","sandbox_permissions":"danger-full-access","justification":"j"})")
                  .text.find("no recorded denial for this exact write call") != std::string::npos);

  // The host approves once.
  host->escalation = {true, ""};
  // The same call is refused and recorded afresh, then goes through on the host's yes. The answer
  // names no folder, so nothing is granted beyond this call.
  EXPECT_EQ(Call(reg, "write", R"({"file_path":")" + target + R"(","content":"x"})").text,
            "wrote 1 bytes to " + target);
  EXPECT_EQ(ReadText(target), "x");
  host->escalation = {false, ""};
  // The approval above does not carry over: the edit of the same file is refused and asked about
  // again, with its own reason text.
  Result edit = Call(reg, "edit", R"({"file_path":")" + target + R"(","old_string":"x","new_string":"y"})");
  EXPECT_TRUE(edit.text.starts_with("error: [sandbox:"));
  EXPECT_EQ(host->escalations().back().reason, "修改工作区外: " + target);

  // The model cannot grant itself folders by writing the grants file.
  Result grants = Call(reg, "write", R"({"file_path":".yuq/grants.json","content":"[\")" + outside.path() + R"(\"]"})");
  // The path lies inside the workspace, yet the policy treats the grants file as outside for
  // writing, and the host is still declining.
  EXPECT_TRUE(grants.text.starts_with("error: [sandbox:"));
  EXPECT_FALSE(fs::exists(ws / ".yuq/grants.json"));
}

TEST_F(FileToolsTest, WriteRefusesSpecialFiles) {
  // With the policy rules off, the errors below come from the tools' own handling of the FIFO.
  Make(false);
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0644), 0);
  // This is the system's error for a non-blocking open of a FIFO for writing that has no reader; a
  // blocking open would wait forever.
  EXPECT_EQ(Call(reg, "write", R"({"file_path":"fifo","content":"x"})").text,
            "error: open " + (ws / "fifo") + ": no such device or address");
  // An edit needs the old text before it can replace anything, so it gives the same refusal as a
  // read.
  EXPECT_EQ(Call(reg, "edit", R"({"file_path":"fifo","old_string":"x","new_string":"y"})").text,
            "error: \"fifo\" is not a regular file");
}

// An approval names the file a write really reaches, and the open reaches only what was
// checked: a link swapped in between fails the write instead of redirecting it.
TEST_F(FileToolsTest, WritesReachOnlyTheCheckedFile) {
  Make(true);
  WriteText(outside / "bashrc", "mine");
  fs::create_symlink(outside / "bashrc", ws / "notes.txt");
  Result w = Call(reg, "write", R"({"file_path":"notes.txt","content":"pwned"})");
  EXPECT_TRUE(w.text.starts_with("error: [sandbox:")) << w.text;
  ASSERT_EQ(host->escalations().size(), 1u);
  // The host is asked about the link's target, not about notes.txt, so the user sees which file
  // would change.
  EXPECT_EQ(host->escalations()[0].subject, outside / "bashrc");
  EXPECT_EQ(ReadText(outside / "bashrc"), "mine");

  // A file inside that keeps turning into a link to the outside file and back.
  WriteText(outside / "secret", "secret");
  WriteText(ws / "target", "t");
  // Without this read the policy would refuse the writes below as unread, and the race would never
  // reach the open.
  ASSERT_TRUE(Call(reg, "read", R"({"file_path":"target"})").err.empty());
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Even rounds prepare a link and odd rounds a regular file, both under the name "swap". The
    // rename then replaces "target" in one step, so that name never goes missing.
    for (int i = 0; !stop; ++i) {
      // The error_code overloads keep a failed round from throwing; an exception leaving the
      // thread's function would end the whole process.
      std::error_code ec;
      if (i % 2 == 0) {
        fs::create_symlink(outside / "secret", ws / "swap", ec);
      } else {
        WriteText(ws / "swap", "t");
      }
      fs::rename(ws / "swap", ws / "target", ec);
    }
  });
  // Until the secret would have been hit many times over with a plain open (about 1 in 100).
  for (int i = 0; i < 3000 && ReadText(outside / "secret") == "secret"; ++i) {
    // Replies are ignored, because a call may succeed or fail depending on what the name pointed
    // to at that moment. What counts is the file outside.
    Call(reg, "write", R"({"file_path":"target","content":"pwned"})");
    Call(reg, "edit", R"({"file_path":"target","old_string":"t","new_string":"pwned"})");
  }
  stop = true;
  // The flag must be set before the join, or the thread would loop on; the join must come before
  // the final check, so that nothing is still moving.
  flipper.join();
  EXPECT_EQ(ReadText(outside / "secret"), "secret");
}

// The folders above a written file are made one by one from the folder before, none through a
// link: a workspace folder exchanged for a link to the outside while the write tool makes
// d/nI/f.txt leaves nothing outside. With the folders made by path (the control) the same
// exchange leaves them there.
TEST_F(FileToolsTest, FoldersAreMadeWithoutFollowingASwappedLink) {
  Make(true);
  fs::create_directories(ws / "d");
  fs::create_symlink(outside.path(), ws / "link");
  // "d" and "link" exchange names, again and again: "d" is a real folder, then the link.
  auto swap_until = [&](std::atomic<bool>& stop) {
    // The exchange is atomic, so both names exist at all times: after an odd number of swaps "d"
    // is the link, after an even number the real folder.
    while (!stop) {
      ::renameat2(AT_FDCWD, (ws / "d").c_str(), AT_FDCWD, (ws / "link").c_str(), RENAME_EXCHANGE);
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  // Counts the entries directly inside the outside folder, so 0 means that nothing was made
  // through the link.
  auto made_outside = [&] {
    return std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator{});
  };
  {
    std::atomic<bool> stop{false};
    std::thread swapper([&] { swap_until(stop); });
    for (int i = 0; i < 400; ++i) {
      // Each round uses a new folder name, n0 to n399, so there is always a folder to make; a
      // repeated name could already exist and skip the step under test.
      Call(reg, "write", R"({"file_path":"d/n)" + std::to_string(i) + R"(/f.txt","content":"x"})");
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(made_outside(), 0);
  }
  {
    // The same exchange against folders made by path: some land outside.
    std::atomic<bool> stop{false};
    std::thread swapper([&] { swap_until(stop); });
    // Stops at the first folder that lands outside, since one is enough to prove that the swap can
    // hit; otherwise it gives up after 4000 tries.
    for (int i = 0; i < 4000 && made_outside() == 0; ++i) {
      (void)qb::MakeDirs(ws / ("d/c" + std::to_string(i)), 0755);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(made_outside(), 0) << "the control never raced; the first half shows nothing";
  }
}

// The helpers directly: a link anywhere below the open folder is refused before anything is
// made behind it, and a whole-file replacement replaces a link instead of writing through it.
TEST(BeneathTest, LinksAreRefusedOrReplacedNeverFollowed) {
  TempDir root, outside;
  fs::create_directories(root / "a");
  fs::create_symlink(outside.path(), root / "a/out");
  // "a" is a real folder and "out" a link, so the walk has to stop at the second step, before b
  // and c are made.
  qb::Result<DirFd> dir = OpenDirs(root.path(), "a/out/b/c", 0755);
  ASSERT_FALSE(dir);
  // The message names the part that is the link, not the whole path.
  EXPECT_NE(dir.error().message().find("symbolic link on its way (out)"), std::string::npos) << dir.error().message();
  EXPECT_TRUE(fs::is_empty(outside.path()));
  // The first ".." leads back to the root and the second above it, so x would be made next to the
  // root folder.
  EXPECT_FALSE(OpenDirs(root.path(), "a/../../x", 0755));

  WriteText(outside / "bashrc", "mine");
  fs::create_symlink(outside / "bashrc", root / "a/file.json");
  // The first mode is for the file and the second for folders made on the way. The name currently
  // holds a link, which must give way to a regular file.
  ASSERT_TRUE(WriteFileBeneath(root.path(), "a/file.json", "new", 0600, 0700));
  EXPECT_EQ(ReadText(outside / "bashrc"), "mine");
  EXPECT_FALSE(fs::is_symlink(root / "a/file.json"));
  EXPECT_EQ(ReadText(root / "a/file.json"), "new");
  EXPECT_EQ(ModeOf(root / "a/file.json"), 0600u);
  // Neither the base folder nor "sub" exists yet; both are made, and "sub" gets the folder mode
  // 0700, not the file's 0644.
  ASSERT_TRUE(WriteFileBeneath(root / "fresh/home", "sub/x.json", "y", 0644, 0700));
  EXPECT_EQ(ModeOf(root / "fresh/home/sub"), 0700u);
  // The two entries are the link "out" and file.json; a leftover from the replacement would make
  // three.
  EXPECT_EQ(std::distance(fs::directory_iterator(root / "a"), fs::directory_iterator{}), 2) << "no temporary left";
}

}  // namespace
}  // namespace harness::tools
