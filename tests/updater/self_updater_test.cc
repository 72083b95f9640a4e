/*
 * Drives the updater end to end against loopback servers: choosing a release file from listings,
 * downloading and unpacking it, swapping it in for a running program, cleaning up, and starting
 * the replacement. Releases come either from a folder served over HTTP or from a scripted handler
 * that can fail, truncate or stall. A throwaway file named quillo plays the installed program, and
 * a small probe executable plays the new one. Install results are judged from the disk afterwards:
 * contents, mode, and which names remain beside the program and in the temporary folder.
 */
#include "updater/self_updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "harness/tools/testutil.h"
#include "testing/folder_server.h"
#include "testing/http_server.h"

namespace quillo::updater {
namespace {

namespace fs = std::filesystem;
using harness::tools::testing::ModeOf;
using harness::tools::testing::ReadText;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;
using quillo::testing::FolderServer;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;
using namespace std::chrono_literals;

// Each call starts a new 30 second budget, so a slow step does not eat into the time of the next
// one in the same test.
base::Context Within() { return base::Context::Background().WithTimeout(30s); }

// UPDATE_PROBE is the path of a built program. Installs that should succeed need such real bytes,
// since text and shell scripts are turned down as not runnable here.
std::string ProbeBytes() { return ReadText(UPDATE_PROBE); }

// A ZIP archive of (name, content) entries; a name ending in "/" is a folder.
void MakeZip(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The ASSERT macros return from this function only, which is why it returns void; after a
  // failure here the calling test carries on unless it checks for it.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  std::deque<std::string> buffers;
  for (const auto& [name, content] : entries) {
    if (name.ends_with('/')) {
      ASSERT_GE(zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8), 0);
      continue;
    }
    // libzip reads the buffer at zip_close: it must outlive the archive handle.
    const std::string& copy = buffers.emplace_back(content);
    // The final 0 tells libzip not to free the buffer, so `buffers` keeps ownership. A deque
    // leaves earlier elements in place when it grows; a vector could move the strings and leave
    // the pointers already handed to libzip dangling.
    zip_source_t* src = zip_source_buffer(z, copy.data(), copy.size(), 0);
    ASSERT_NE(src, nullptr);
    ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8), 0);
  }
  // The archive is written out here, while `buffers` is still alive.
  ASSERT_EQ(zip_close(z), 0);
}

// Sorted because directory iteration has no defined order and the tests compare whole lists.
// Subfolders are listed by name but not entered.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Download folders an install left in the temporary folder.
std::vector<std::string> UpdateFolders(const std::string& tmp) {
  std::vector<std::string> out;
  for (const std::string& n : Names(tmp)) {
    if (n.starts_with("quillo-update-")) out.push_back(n);
  }
  return out;
}

// The "running" program: a file named quillo in a folder of its own.
struct Program {
  // `dir` must stay declared before `exe`, whose initializer uses it. The mode 0750 set below is
  // checked again after installs, to show that a swap carries it over and a failed install does
  // not touch it.
  TempDir dir;
  std::string exe = dir / "quillo";
  explicit Program(std::string_view content = "the old program") {
    WriteText(exe, content);
    ::chmod(exe.c_str(), 0750);
  }
};

TEST(SelfUpdaterTest, ChoosesThePlainExecutableThenThePlatformArchiveThenAnyArchive) {
  struct Case {
    std::vector<std::string> names;
    std::string_view os, arch;
    std::optional<std::string> want;
  };
  // The order of names is part of each case. In the first, the archive comes before the plain
  // executable and still loses; in the second, the archive for another platform comes first and
  // loses to linux-amd64. The darwin case shows that the archive is matched as "macos". A .tar.gz
  // does not count as an archive, and other.zip is not taken either, so the last case yields
  // nothing.
  const std::vector<Case> cases = {
      {{"quillo-linux-amd64.zip", "quillo", "notes.txt"}, "linux", "amd64", "quillo"},
      {{"quillo-other.zip", "quillo-linux-amd64.zip"}, "linux", "amd64", "quillo-linux-amd64.zip"},
      {{"readme", "quillo-other.zip"}, "linux", "amd64", "quillo-other.zip"},
      {{"quillo.exe", "quillo"}, "windows", "amd64", "quillo.exe"},
      {{"quillo-macos-arm64.zip", "quillo-linux-arm64.zip"}, "darwin", "arm64", "quillo-macos-arm64.zip"},
      {{"quillo-x.zip"}, "plan9", "mips", "quillo-x.zip"},  // no key: any archive
      {{"quillo.tar.gz", "other.zip"}, "linux", "amd64", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ChooseFile(c.names, c.os, c.arch), c.want) << c.names[0];
  ASSERT_TRUE(PlatformOf("linux", "amd64"));
  EXPECT_EQ(PlatformOf("linux", "amd64")->key, "linux");
  EXPECT_EQ(PlatformOf("linux", "amd64")->suffix, "linux-amd64");
  EXPECT_EQ(PlatformOf("darwin", "amd64")->key, "macos");
  EXPECT_FALSE(PlatformOf("linux", "riscv64"));
}

// Walks down from the highest version: 0.2.0 holds only notes and 0.1.0-beta is empty, so both are
// passed over. Next is 0.0.10, which must beat 0.0.9 by number, since as text "0.0.9" would sort
// higher. It wins even though its archive matches no platform name and 0.0.9 has an exact match.
TEST(SelfUpdaterTest, CheckTakesTheNewestVersionThatHoldsAFile) {
  TempDir site;
  WriteText(site / "linux/0.0.9/quillo-linux-amd64.zip", "zip");
  WriteText(site / "linux/0.0.10/quillo-extra.zip", "zip");
  fs::create_directories(site / "linux/0.1.0-beta");  // newest, but empty
  WriteText(site / "linux/0.2.0/notes.txt", "no program here");
  WriteText(site / "windows/9.9.9/quillo.exe", "other platform");
  FolderServer server(site.path());
  REQUIRE_FOLDER_SERVER(server);
  // The base is given with a trailing slash, yet the URL expected below has a single slash before
  // "linux".
  auto got = Check(Within(), server.url() + "/");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->version, "0.0.10");
  EXPECT_EQ((*got)->file, "quillo-extra.zip");
  EXPECT_EQ((*got)->url, server.url() + "/linux/0.0.10/quillo-extra.zip");

  // The environment names the server when none is given.
  ScopedEnv env("QUILLO_DOWNLOAD_BASE", (server.url() + "//").c_str());
  EXPECT_EQ(Base(), server.url());
  auto again = Check(Within(), "");
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->version, "0.0.10");
}

TEST(SelfUpdaterTest, MissingListingsMeanNoReleaseAndOtherFailuresAreErrors) {
  // Recorded autoindex pages of other servers: parent, sort and absolute links are not entries.
  const std::string nginx =
      "<html><head><title>Index of /</title></head><body><h1>Index of /</h1><hr><pre><a href=\"../\">../</a>\n"
      "<a href=\"linux/\">linux/</a>                                             01-Dec-2026 10:00       -\n</pre></body></html>";
  const std::string apache =
      "<table><tr><th><a href=\"?C=N;O=D\">Name</a></th></tr><tr><td><a href=\"/\">Parent Directory</a></td></tr>"
      "<tr><td><a href=\"0.0.8/\">0.0.8/</a></td></tr><tr><td><a href=\"0.0.12/\">0.0.12/</a></td></tr></table>";
  // The handler captures these two by reference, so changing them between calls to Check changes
  // what the same server answers next.
  bool linux_listed = true;
  int versions_status = 200;
  HttpTestServer server([&](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target == "/") return res.Send(200, linux_listed ? nginx : "<a href=\"windows/\">windows/</a>");
    if (req.target == "/linux/") return res.Send(versions_status, apache);
    if (req.target == "/linux/0.0.12/") return res.Send(500, "broken");  // skipped
    if (req.target == "/linux/0.0.8/") return res.Send(200, "<a href=\"quillo\">quillo</a>");
    res.Send(404, "");
  });
  // The listing offers 0.0.12 and 0.0.8. The folder of 0.0.12 answers 500, which costs only that
  // version, so the result falls back to 0.0.8.
  auto got = Check(Within(), server.Url(""));
  ASSERT_TRUE(got && *got) << (got ? "none" : got.error().message());
  EXPECT_EQ((*got)->version, "0.0.8");
  EXPECT_EQ((*got)->file, "quillo");

  // A result has two layers: the outer one says whether the check worked, the inner one whether a
  // release was found. A 404 for the version listing gives success with no release, while a 503
  // gives an error that names the URL and status.
  versions_status = 404;
  got = Check(Within(), server.Url(""));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  versions_status = 503;
  got = Check(Within(), server.Url(""));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), server.Url("/linux/") + ": HTTP 503");
  linux_listed = false;
  got = Check(Within(), server.Url(""));
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);

  auto empty = Check(Within(), server.Url("/nowhere"));
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);

  // Plain HTTP to another machine is refused before any traffic.
  auto refused = Check(Within(), "http://updates.example.com");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), ::testing::HasSubstr("HTTPS"));
}

// Only the first file of the archive is installed: the "bin/" folder entry before it is skipped
// and README after it is ignored.
TEST(SelfUpdaterTest, InstallsTheArchivesFirstFileAndKeepsTheOldOne) {
  TempDir site, tmp;
  std::string zip = site / "linux/0.0.8/quillo-linux-amd64.zip";
  fs::create_directories(fs::path(zip).parent_path());
  std::string probe = ProbeBytes();
  // Bytes that do not compress, so the archive itself spans several chunks of progress.
  std::mt19937 noise(7);
  // The fixed seed gives the same bytes on each run. 300 << 10 is 307200 bytes, so with steps of
  // at most 65536 the download needs at least five progress steps.
  for (int i = 0; i < (300 << 10); ++i) probe += static_cast<char>(noise() & 0xff);
  MakeZip(zip, {{"bin/", ""}, {"bin/quillo", probe}, {"README", "second file"}});
  FolderServer server(site.path());
  REQUIRE_FOLDER_SERVER(server);
  // Points the temporary folder at one this test owns, so a leftover download folder can be seen
  // and other programs' files cannot interfere.
  ScopedEnv env("TMPDIR", tmp.path().c_str());

  Program prog;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;
  Release r{"0.0.8", "quillo-linux-amd64.zip", server.url() + "/linux/0.0.8/quillo-linux-amd64.zip"};
  auto st = Install(Within(), r, [&](std::int64_t d, std::int64_t t) { calls.emplace_back(d, t); }, {.exe = prog.exe, .stall_timeout = 30s});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(prog.exe), probe);
  EXPECT_EQ(ModeOf(prog.exe), 0750u);
  EXPECT_EQ(ReadText(prog.exe + ".old"), "the old program");
  EXPECT_EQ(Names(prog.dir.path()), (std::vector<std::string>{"quillo", "quillo.old"}));
  EXPECT_EQ(UpdateFolders(tmp.path()), std::vector<std::string>{});  // the download folder is gone
  ASSERT_GE(calls.size(), 2u);
  std::int64_t size = static_cast<std::int64_t>(fs::file_size(zip));
  // The last report must have done equal to total, both being the size of the archive as
  // downloaded, not of the program unpacked from it.
  EXPECT_EQ(calls.back(), std::make_pair(size, size));
  for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_LE(calls[i].first - calls[i - 1].first, 65536);

  // The next start removes the kept copy and any interrupted install's temporary file.
  WriteText(prog.dir / ".quillo.new-abc123", "half");
  // Shares the "quillo." prefix with quillo.old, so a cleanup that matched too broadly would
  // delete it and fail the check below.
  WriteText(prog.dir / "quillo.conf", "unrelated");
  CleanupSwapLeftovers(prog.exe);
  EXPECT_EQ(Names(prog.dir.path()), (std::vector<std::string>{"quillo", "quillo.conf"}));
}

TEST(SelfUpdaterTest, APlainExecutableIsInstalledAsItIs) {
  std::string probe = ProbeBytes();
  HttpTestServer server([&](const HttpTestRequest&, HttpTestResponse& res) {
    // Without a declared length the total is reported as -1. `total` starts at 0, so the later
    // check also proves that the callback ran.
    res.Begin(200);  // no declared length
    res.Chunk(probe);
    res.End();
  });
  Program prog;
  std::int64_t total = 0;
  auto st = Install(Within(), {"0.0.8", "quillo", server.Url("/linux/0.0.8/quillo")},
                    [&](std::int64_t, std::int64_t t) { total = t; }, {.exe = prog.exe, .stall_timeout = 30s});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ReadText(prog.exe), probe);
  EXPECT_EQ(total, -1);
  EXPECT_EQ(ReadText(prog.exe + ".old"), "the old program");
}

TEST(SelfUpdaterTest, AFailedInstallLeavesTheProgramAsItWas) {
  TempDir files, tmp;
  MakeZip(files / "folders.zip", {{"a/", ""}, {"a/b/", ""}});
  MakeZip(files / "script.zip", {{"quillo", "#!/bin/sh\necho not native\n"}});
  std::string probe = ProbeBytes();
  // The handler uses `files` and `probe` by reference from connection threads. Both are declared
  // before the server, so its destructor joins those threads before they are destroyed.
  HttpTestServer server([&](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target == "/folders.zip") return res.Send(200, ReadText(files / "folders.zip"));
    if (req.target == "/script.zip") return res.Send(200, ReadText(files / "script.zip"));
    if (req.target == "/quillo-text") return res.Send(200, "just text");
    if (req.target == "/truncated") {
      res.Begin(200);
      res.Chunk(probe.substr(0, 1000));
      return res.Abort();
    }
    // The server would hold the connection for 20 seconds, but the install gives up after 1 second
    // without data. The 10 second bound in the loop below therefore fails if the stall timeout
    // does not work.
    if (req.target == "/stalled") {
      res.Begin(200);
      res.Chunk(probe.substr(0, 1000));
      res.WaitClientGone(20s);
      return;
    }
    res.Send(404, "");
  });
  ScopedEnv env("TMPDIR", tmp.path().c_str());
  struct Case {
    std::string path, file, want;
  };
  // An empty `want` means that the install must fail but its message is not compared.
  const std::vector<Case> cases = {
      {"/folders.zip", "quillo-linux-amd64.zip", "更新包内没有可执行文件"},
      {"/script.zip", "quillo-linux-amd64.zip", "更新文件不是本机可运行的程序"},
      {"/quillo-text", "quillo", "更新文件不是本机可运行的程序"},
      {"/missing.zip", "quillo-linux-amd64.zip", server.Url("/missing.zip") + ": HTTP 404"},
      {"/truncated", "quillo", ""},
      {"/stalled", "quillo", ""},
  };
  for (const auto& c : cases) {
    Program prog;
    auto started = std::chrono::steady_clock::now();
    auto st = Install(Within(), {"0.0.8", c.file, server.Url(c.path)}, nullptr, {.exe = prog.exe, .stall_timeout = 1s});
    ASSERT_FALSE(st) << c.path;
    if (!c.want.empty()) {
      EXPECT_EQ(st.error().message(), c.want) << c.path;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << c.path;
    EXPECT_EQ(ReadText(prog.exe), "the old program") << c.path;
    EXPECT_EQ(ModeOf(prog.exe), 0750u) << c.path;
    // The sole name left is the program itself, so neither a .old copy nor a half-written new file
    // stays behind.
    EXPECT_EQ(Names(prog.dir.path()), std::vector<std::string>{"quillo"}) << c.path;
    EXPECT_EQ(UpdateFolders(tmp.path()), std::vector<std::string>{}) << c.path;
  }
}

// The probe exits with 2 when its environment variable is missing, so status 0 shows that the
// environment was passed on. Its marker line must carry the returned pid, which proves that the
// pid belongs to the new program itself and not to a process in between.
TEST(SelfUpdaterTest, TheReplacementStartsOnItsOwn) {
  TempDir dir;
  std::string exe = dir / "quillo";
  fs::copy_file(UPDATE_PROBE, exe);
  ::chmod(exe.c_str(), 0755);
  std::string marker = dir / "ran";
  ScopedEnv env("UPDATE_PROBE_FILE", marker.c_str());
  auto pid = LaunchReplacement(exe);
  ASSERT_TRUE(pid) << pid.error().message();
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(ReadText(marker), "started " + std::to_string(*pid) + "\n");

  auto missing = LaunchReplacement(dir / "gone");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), ::testing::HasSubstr("no such file"));
}

TEST(SelfUpdaterTest, TheRunningExecutableIsResolvedOnce) {
  auto exe = CurrentExe();
  ASSERT_TRUE(exe) << exe.error().message();
  // Ties the test to the name of its own binary: renaming the updater_test target breaks this
  // line.
  EXPECT_EQ(fs::path(*exe).filename(), "updater_test");
  EXPECT_TRUE(CheckExecutable(*exe));
  EXPECT_EQ(*CurrentExe(), *exe);
}

}  // namespace
}  // namespace quillo::updater
