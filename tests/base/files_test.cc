/*
 * Tests the file helpers, the cutting of UTF-8 text and the RFC 3339 times on real files in
 * temporary folders. The file tests make a write fail at different points and then check that the
 * old content is whole and no temporary is left. Umask, resource limits, working folder and time
 * zone belong to the whole process, so each test that changes one puts it back.
 */
#include "base/files.h"
#include "base/files_beneath.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "base/temp_dir.h"

namespace quillo::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, so the
// result compares directly with an octal mode.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The directory iterator gives no fixed order, so the names are sorted before they are compared.
// Hidden files are included, so a leftover temporary would show.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : old_(::umask(m)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReadFileTest, ReadsAndReportsMissing) {
  TempDir dir;
  // The explicit length keeps the NUL byte in the string; built from the literal alone it would
  // end at "a".
  ASSERT_TRUE(WriteFileAtomic(dir / "f", std::string("a\0b", 3), 0644));
  auto data = ReadFile(dir / "f");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, std::string("a\0b", 3));

  auto missing = ReadFile(dir / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kFileNotFound));
  EXPECT_EQ(missing.error().message(), "open " + (dir / "nope") + ": no such file or directory");

  // A folder cannot be read as a file, but it does exist, so callers that treat "not found" as an
  // empty start must not see that error here.
  auto is_dir = ReadFile(dir.path());
  ASSERT_FALSE(is_dir);
  EXPECT_FALSE(Is(is_dir.error(), kFileNotFound));
}

TEST(WriteFileAtomicTest, ReplacesAndAppliesModeEveryTime) {
  TempDir dir;
  ScopedUmask mask(077);  // the mode asked for wins over the umask
  const std::string path = dir / "store.json";
  ASSERT_TRUE(WriteFileAtomic(path, "one", 0644));
  // Left to the umask of 077, 0644 would come out as 0600.
  EXPECT_EQ(ModeOf(path), 0644u);
  ::chmod(path.c_str(), 0666);  // loosened by hand
  ASSERT_TRUE(WriteFileAtomic(path, "two", 0600));
  EXPECT_EQ(*ReadFile(path), "two");
  EXPECT_EQ(ModeOf(path), 0600u);
  ASSERT_TRUE(WriteFileAtomic(path, "", 0600));
  EXPECT_EQ(*ReadFile(path), "");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"store.json"});  // no temporaries left
}

TEST(WriteFileAtomicTest, TargetIsFolderLeavesItAndNoTemporary) {
  TempDir dir;
  ASSERT_TRUE(MakeDirs(dir / "target/inner", 0755));
  auto st = WriteFileAtomic(dir / "target", "data", 0600);
  ASSERT_FALSE(st);
  // The failure comes at the rename, after the data was written, so this path must clean up its
  // temporary as well. The message names the target and not the temporary.
  EXPECT_TRUE(st.error().message().starts_with("rename " + (dir / "target") + ": ")) << st.error().message();
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(Entries(dir / "target"), std::vector<std::string>{"inner"});
}

TEST(WriteFileAtomicTest, FailedWriteKeepsOldFileWhole) {
  TempDir dir;
  const std::string path = dir / "f";
  const std::string old(1000, 'o');
  ASSERT_TRUE(WriteFileAtomic(path, old, 0600));
  // A file size limit makes the write itself fail part-way, even for root.
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Going over the size limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
  // write return an error instead.
  struct sigaction ignore {}, prev {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &prev);
  struct rlimit small = saved;
  // Only the soft limit is lowered, since a process without privileges could not raise the hard
  // one again. 4096 bytes lie between the old content of 1000 and the new of 100000.
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto st = WriteFileAtomic(path, std::string(100000, 'n'), 0600);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &prev, nullptr);
  // The result is checked only after limit and signal are restored, because a failing ASSERT
  // leaves the test at once.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("write " + path + ": ")) << st.error().message();
  EXPECT_EQ(*ReadFile(path), old);
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"f"});
}

TEST(WriteFileAtomicTest, ReadOnlyFolderKeepsOldFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  TempDir dir;
  const std::string path = dir / "f";
  ASSERT_TRUE(WriteFileAtomic(path, "old", 0600));
  ::chmod(dir.path().c_str(), 0500);
  // The folder has mode 0500 here, so no temporary can be created in it. The mode goes back before
  // the checks, so the folder can be removed again.
  auto st = WriteFileAtomic(path, "new", 0600);
  ::chmod(dir.path().c_str(), 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(*ReadFile(path), "old");
}

TEST(WriteFileAtomicTest, MissingFolderAndRelativePath) {
  TempDir dir;
  auto st = WriteFileAtomic(dir / "no/such/f", "x", 0600);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kFileNotFound)) << st.error().message();

  // The path "plain.txt" has no folder part, so the temporary has to go to the current folder.
  // That folder is set for the whole process and is put back before the ASSERT.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto rel = WriteFileAtomic("plain.txt", "rel", 0640);
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(*ReadFile(dir / "plain.txt"), "rel");
}

// A new file takes the first free name and never replaces one, nor writes through a link
// planted at a name.
TEST(CreateFileAtTest, TakesTheFirstFreeNameAndNeverReplaces) {
  TempDir dir, away;
  ASSERT_TRUE(WriteFileAtomic(dir / "a.json", "old", 0644));
  ASSERT_TRUE(WriteFileAtomic(away / "target", "target", 0644));
  std::filesystem::create_symlink(away / "target", dir / "b.json");
  // Attempts 0 to 3 give a.json to d.json; the empty name after them ends the search.
  const auto name = [&](int attempt) -> std::string {
    if (attempt > 3) return "";
    return std::string(1, static_cast<char>('a' + attempt)) + ".json";
  };
  auto folder = OpenDirs(dir.path(), "", 0755);
  ASSERT_TRUE(folder) << folder.error().message();
  // a.json is a file and b.json a link, and both count as taken, so attempt 2 gives c.json. The
  // last argument is the label used in the error text.
  auto first = CreateFileAt(folder->get(), name, "new", 0600, "conversations");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, "c.json");
  EXPECT_EQ(*ReadFile(dir / "a.json"), "old");
  EXPECT_EQ(*ReadFile(away / "target"), "target");
  EXPECT_EQ(*ReadFile(dir / "c.json"), "new");
  EXPECT_EQ(ModeOf(dir / "c.json"), 0600u);
  ASSERT_TRUE(CreateFileAt(folder->get(), name, "fourth", 0600, "conversations"));
  // The call before took d.json, so now every name is in use and the search runs into the empty
  // one.
  auto none = CreateFileAt(folder->get(), name, "fifth", 0600, "conversations");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("create conversations: ")) << none.error().message();
  // no temporaries left
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"a.json", "b.json", "c.json", "d.json"}));
}

TEST(MakeDirsTest, ChainsModesAndExistingFolders) {
  TempDir dir;
  ScopedUmask mask(022);
  // The trailing slash adds no further folder, and each folder made on the way gets the mode asked
  // for.
  ASSERT_TRUE(MakeDirs(dir / "a/b/c/", 0700));
  EXPECT_EQ(ModeOf(dir / "a"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  ASSERT_TRUE(MakeDirs(dir / "a/b/c", 0755));  // existing: mode kept
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0700u);
  ASSERT_TRUE(MakeDirs(dir / "a/b/c", 0750, /*force_mode=*/true));
  EXPECT_EQ(ModeOf(dir / "a/b/c"), 0750u);
  EXPECT_EQ(ModeOf(dir / "a/b"), 0700u);  // only the folder asked for

  ASSERT_TRUE(WriteFileAtomic(dir / "file", "x", 0600));
  // The error names the part of the path that is in the way, "file", and not the whole path that
  // was asked for.
  auto st = MakeDirs(dir / "file/sub", 0700);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mkdir " + (dir / "file") + ": not a directory");
  EXPECT_FALSE(MakeDirs(dir / "file", 0700));
  EXPECT_FALSE(MakeDirs("", 0700));

  EXPECT_TRUE(PathExists(dir / "a/b"));
  EXPECT_TRUE(PathExists(dir / "file"));
  EXPECT_FALSE(PathExists(dir / "none"));
}

TEST(CodePointTest, CountAndCut) {
  // The characters take 1, 2, 3, 4 and 1 bytes: 11 bytes for 5 code points.
  const std::string s = "h\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80!";  // h é 世 😀 !
  EXPECT_EQ(CodePointCount(s), 5u);
  EXPECT_EQ(CodePointCount(""), 0u);
  // The last two bytes begin a three-byte character that is cut short, so they count one by one:
  // a, ff, e4 and b8 make 4.
  EXPECT_EQ(CodePointCount("a\xff\xe4\xb8"), 4u);  // each invalid byte counts once
  EXPECT_EQ(CutCodePoints(s, 0), "");
  EXPECT_EQ(CutCodePoints(s, 2), "h\xc3\xa9");
  EXPECT_EQ(CutCodePoints(s, 4), "h\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80");
  EXPECT_EQ(CutCodePoints(s, 99), s);

  // Here the limit is in bytes. Characters end at bytes 1, 3, 6, 10 and 11, and a limit inside one
  // goes back to the end before it: 5 gives 3 bytes, 9 gives 6.
  struct Case {
    std::size_t max;
    std::string want;
  } cuts[] = {
      {0, ""}, {1, "h"}, {2, "h"}, {3, "h\xc3\xa9"}, {5, "h\xc3\xa9"}, {6, "h\xc3\xa9\xe4\xb8\x96"},
      {9, "h\xc3\xa9\xe4\xb8\x96"}, {10, "h\xc3\xa9\xe4\xb8\x96\xf0\x9f\x98\x80"}, {100, s},
  };
  for (const auto& c : cuts) EXPECT_EQ(CutBytesUtf8(s, c.max), c.want) << c.max;
  EXPECT_EQ(CutBytesUtf8("ab\xff\xfe", 3), "ab\xff");  // invalid bytes may be cut anywhere
}

// Runs the test body under a POSIX TZ rule and puts the old zone back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTz() {
    if (old_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_.c_str(), 1);
    }
    ::tzset();
  }

 private:
  std::string old_;
};

// Builds a time from whole seconds and a part that always counts forward: -1 with 500000000 is
// half a second before the epoch. The cast fits it to the clock's own tick.
Clock::time_point At(std::int64_t unix_seconds, std::int64_t nanos) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(unix_seconds) +
                                                                       std::chrono::nanoseconds(nanos)));
}

TEST(Rfc3339Test, FormatsLocalZone) {
  const std::int64_t t = 1797320898;  // 2026-12-15T07:48:18Z
  // POSIX zone rules count westward, so "CET-1" is +01:00 and "<-03>3" is -03:00. The full form
  // drops trailing zeros of the fraction; the other has exactly three digits and cuts instead of
  // rounding, so 999999999 gives .999.
  struct Case {
    const char* tz;
    std::int64_t nanos;
    std::string want, want_millis;
  } cases[] = {
      {"UTC0", 123456789, "2026-12-15T07:48:18.123456789Z", "2026-12-15T07:48:18.123Z"},
      {"UTC0", 0, "2026-12-15T07:48:18Z", "2026-12-15T07:48:18.000Z"},
      {"UTC0", 120000000, "2026-12-15T07:48:18.12Z", "2026-12-15T07:48:18.120Z"},
      {"CET-1", 1000, "2026-12-15T08:48:18.000001+01:00", "2026-12-15T08:48:18.000+01:00"},
      {"<+0530>-5:30", 0, "2026-12-15T13:18:18+05:30", "2026-12-15T13:18:18.000+05:30"},
      {"<-03>3", 999999999, "2026-12-15T04:48:18.999999999-03:00", "2026-12-15T04:48:18.999-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(FormatRfc3339(At(t, c.nanos)), c.want) << c.tz;
    EXPECT_EQ(FormatRfc3339Millis(At(t, c.nanos)), c.want_millis) << c.tz;
  }
  ScopedTz utc("UTC0");
  // Before the epoch the seconds must round down, or the fraction would be attached to the wrong
  // second.
  EXPECT_EQ(FormatRfc3339(At(-1, 500000000)), "1969-12-31T23:59:59.5Z");
}

TEST(Rfc3339Test, ParsesAndRoundTrips) {
  // The offset is subtracted to reach UTC, so 08:48:18+01:00 and 04:48:18-03:00 are the same
  // moment as 07:48:18Z.
  struct Case {
    const char* text;
    std::int64_t secs, nanos;
  } cases[] = {
      {"2026-12-15T07:48:18Z", 1797320898, 0},
      {"2026-12-15T08:48:18.5+01:00", 1797320898, 500000000},
      {"2026-12-15T04:48:18.123456789-03:00", 1797320898, 123456789},
      {"2026-12-15T07:48:18.1234567891234Z", 1797320898, 123456789},  // past nanoseconds: dropped
      {"1969-12-31T23:59:59.5Z", -1, 500000000},
      {"2024-02-29T00:00:00Z", 1709164800, 0},
      {"1700-03-01T00:00:00Z", -8515238400, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, At(c.secs, c.nanos)) << c.text;
  }
  // Formatting uses the local zone, so the round trip also covers a negative offset with a half
  // hour and times before the epoch.
  for (const char* tz : {"UTC0", "CET-1", "<-0930>9:30"}) {
    ScopedTz zone(tz);
    for (auto t : {At(1797320898, 123456789), At(0, 0), At(-86401, 1), At(4102444800, 100)}) {
      auto back = ParseRfc3339(FormatRfc3339(t));
      ASSERT_TRUE(back) << FormatRfc3339(t);
      EXPECT_EQ(*back, t) << FormatRfc3339(t);
    }
  }
}

TEST(Rfc3339Test, RefusesMalformed) {
  // Besides broken shapes, the list has fields just out of range: February 29 in a year that is
  // not a leap year, hour 24, second 60 and an offset of 24:00. Lower-case "t" and "z" are refused
  // too.
  const char* bad[] = {
      "", "2026-12-15", "2026-12-15T07:48:18", "2026-12-15 07:48:18Z", "2026-12-15t07:48:18Z",
      "2026-12-15T07:48:18z", "2026-13-15T07:48:18Z", "2026-02-29T07:48:18Z", "2026-12-32T07:48:18Z",
      "2026-12-15T24:00:00Z", "2026-12-15T07:60:18Z", "2026-12-15T07:48:60Z", "2026-12-15T07:48:18.Z",
      "2026-12-15T07:48:18+0100", "2026-12-15T07:48:18+24:00", "2026-12-15T07:48:18Zjunk", "26-12-15T07:48:18Z",
  };
  for (const char* text : bad) {
    auto t = ParseRfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_TRUE(t.error().message().starts_with("parse time \"")) << t.error().message();
  }
  // Outside what the nanosecond clock holds.
  for (const char* text : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    // Both texts are well formed, but 64 bits of nanoseconds reach only about 292 years to either
    // side of 1970. The conversion must report this instead of overflowing.
    auto t = ParseRfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message(), "parse time \"" + std::string(text) + "\": out of range");
  }
}

}  // namespace
}  // namespace quillo::base
