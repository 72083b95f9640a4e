/*
 * Exercises finding and fetching plug-in releases against servers on the local machine. ListDir
 * reads one directory page, ProbePlugins uses such pages to choose a version and its files, and
 * the PluginRelease it returns downloads them into a folder. Some tests serve a real directory
 * tree, others script each response to produce redirects, odd names or errors. Most check the disk
 * as well as the returned value, because a failed download must leave earlier plug-ins untouched
 * and no stray files behind.
 */
#include "harness/selfupdate/plugin_release.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/process.h"
#include "harness/selfupdate/listing.h"
#include "harness/tools/testutil.h"
#include "testing/folder_server.h"
#include "testing/http_server.h"
#include "testing/servers.h"

namespace harness::selfupdate {
namespace {

namespace qb = quillo::base;
using harness::tools::testing::ModeOf;
using harness::tools::testing::ReadText;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;
using quillo::testing::FolderServer;
using namespace std::chrono_literals;

// Each call starts a new 30-second limit, so a stalled server fails a test instead of hanging it,
// and one slow step does not use up the time of the next.
qb::Context Within() { return qb::Context::Background().WithTimeout(30s); }

// Sorted because directory iteration has no fixed order. Hidden names are included, so leftover
// temporary files show up in comparisons.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PluginReleaseTest, ProbeFindsTheNewestVersionWithPluginsAndDownloadsThem) {
  TempDir site, home;
  // 0.9.0 against 0.10.1 tells numeric from text order: as plain text "0.9.0" would sort last and
  // be taken for the newest.
  WriteText(site / "linux/0.9.0/plugins/yuq-fs", "old fs");
  WriteText(site / "linux/0.10.1/plugins/yuq-fs", std::string(200000, 'f'));
  WriteText(site / "linux/0.10.1/plugins/yuq-web", "web plug-in");
  std::filesystem::create_directories(site / "linux/0.11.0/plugins");  // empty: passed over
  std::filesystem::create_directories(site / "linux/1.0.0");           // no plug-ins folder
  FolderServer server(site.path());
  REQUIRE_FOLDER_SERVER(server);

  auto release = ProbePlugins(Within(), server.url(), "");
  ASSERT_TRUE(release) << release.error().message();
  // There are two layers: the outer result carries an error, and the inner value is empty when the
  // search worked but found no release.
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version, "0.10.1");
  EXPECT_EQ((*release)->dir, "linux");
  EXPECT_EQ((*release)->files, (std::vector<std::string>{"yuq-fs", "yuq-web"}));

  // A slash at the end of the base and a "v" before the version are both tolerated; the release
  // reports the bare number.
  auto given = ProbePlugins(Within(), server.url() + "/", "v0.9.0");
  ASSERT_TRUE(given && *given) << (given ? "none" : given.error().message());
  EXPECT_EQ((*given)->version, "0.9.0");
  // A version asked for by name is not swapped for another. An empty plug-ins folder and a version
  // that does not exist give the same error.
  for (const char* v : {"0.11.0", "3.0.0"}) {
    auto none = ProbePlugins(Within(), server.url(), v);
    ASSERT_FALSE(none) << v;
    EXPECT_EQ(none.error().message(), "版本 " + std::string(v) + " 没有插件产物");
  }

  std::vector<std::pair<std::string, std::int64_t>> progress;
  std::string dir = home / "plugins";
  // "fs" is short for "yuq-fs"; the full name works too, and the paths come back in the order
  // asked for.
  auto got = (*release)->Download(Within(), {"fs", "yuq-web"},
                                  [&](const std::string& f, std::int64_t done, std::int64_t total) {
                                    progress.emplace_back(f, done);
                                    EXPECT_GT(total, 0);
                                  },
                                  dir);
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(got.paths, (std::vector<std::string>{dir + "/yuq-fs", dir + "/yuq-web"}));
  EXPECT_EQ(ReadText(dir + "/yuq-fs").size(), 200000u);
  EXPECT_EQ(ModeOf(dir + "/yuq-fs"), 0755u);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"yuq-fs", "yuq-web"}));  // no temporary, no ".old"
  ASSERT_FALSE(progress.empty());
  // "web plug-in" is 11 bytes long, so the last report is the second file at its full size.
  EXPECT_EQ(progress.back(), (std::pair<std::string, std::int64_t>{"yuq-web", 11}));

  // Over an existing plug-in: its mode stays, its content is replaced.
  ::chmod((dir + "/yuq-web").c_str(), 0700);
  auto again = (*release)->Download(Within(), {"web"}, nullptr, dir);
  ASSERT_FALSE(again.error) << again.error->message();
  EXPECT_EQ(ModeOf(dir + "/yuq-web"), 0700u);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"yuq-fs", "yuq-web"}));

  auto nope = (*release)->Download(Within(), {"nope"}, nullptr, dir);
  ASSERT_TRUE(nope.error);
  // An unknown name fails with the list of files that can be had.
  EXPECT_EQ(nope.error->message(), "没有名为 \"nope\" 的插件（可下载: yuq-fs、yuq-web）");
}

TEST(PluginReleaseTest, NoPlatformFolderMeansNoRelease) {
  TempDir site;
  // The site has no "linux" folder, which counts as a search without a result and not as an error.
  WriteText(site / "other/x", "x");
  FolderServer server(site.path());
  REQUIRE_FOLDER_SERVER(server);
  auto release = ProbePlugins(Within(), server.url(), "");
  ASSERT_TRUE(release) << release.error().message();
  EXPECT_FALSE(*release);
}

TEST(PluginReleaseTest, RecordedListingsKeepOnlyTheirNames) {
  // A typical server index: besides the versions it links to the parent, a sort order and an
  // absolute path, and has one tag in upper case. ListDir is expected to keep the two relative
  // lower-case links and strip their closing slash.
  const std::string versions =
      "<html><body><pre><a href=\"../\">../</a>\n<a href=\"?C=N;O=D\">Name</a>\n<a href=\"/icons/\">icons</a>\n"
      "<a href=\"0.9.0/\">0.9.0/</a>\n<a href=\"0.10.1/\">0.10.1/</a>\n<A HREF=\"9.9.9/\">upper</A>\n</pre></body></html>";
  const std::string plugins = "<a href=\"../../x\">bad</a> <a href=\"..\\evil\">bad</a> <a href=\"yuq-fs\">ok</a>";
  HttpTestServer server([&](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target == "/linux/") return res.Send(200, versions);
    if (req.target == "/linux/0.10.1/plugins/") return res.Send(200, plugins);
    if (req.target == "/linux/0.10.1/plugins/yuq-fs") {
      res.Begin(200);  // chunked: no declared length
      res.Chunk("abc");
      res.Chunk("def");
      return res.End();
    }
    if (req.target == "/linux/0.9.0/plugins/") return res.Send(500, "broken");
    res.Send(404, "");
  });
  auto names = ListDir(Within(), server.Url("/linux/"));
  ASSERT_TRUE(names) << names.error().message();
  EXPECT_EQ(*names, (std::vector<std::string>{"0.9.0", "0.10.1"}));
  auto missing = ListDir(Within(), server.Url("/nothing/"));
  ASSERT_FALSE(missing);
  // A 404 has an error of its own, so a caller can tell "no such folder" from a server fault,
  // which is reported with its URL and status instead.
  EXPECT_TRUE(qb::Is(missing.error(), kListingNotFound));
  EXPECT_EQ(missing.error().message(), "404 not found");
  auto broken = ListDir(Within(), server.Url("/linux/0.9.0/plugins/"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), server.Url("/linux/0.9.0/plugins/") + ": HTTP 500");

  auto release = ProbePlugins(Within(), server.Url(""), "");
  ASSERT_TRUE(release && *release);
  EXPECT_EQ((*release)->files, std::vector<std::string>{"yuq-fs"});  // the hostile names are refused

  // Inside a folder of its own, so that where "../../x" would land is this test's alone.
  TempDir root;
  const std::string home = root / "home";
  std::vector<std::int64_t> totals;
  // An empty list of names asks for all files of the release.
  auto got = (*release)->Download(Within(), {}, [&](const std::string&, std::int64_t, std::int64_t t) { totals.push_back(t); },
                                  home + "/plugins");
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(ReadText(home + "/plugins/yuq-fs"), "abcdef");
  ASSERT_FALSE(totals.empty());
  // Without a declared length the callback gets -1 as the total, so progress code must not divide
  // by it.
  EXPECT_EQ(totals.back(), -1);

  // A release made elsewhere with a hostile name writes nothing outside the folder.
  PluginRelease hostile = **release;
  // The fields are open to anyone, so Download has to check names itself and cannot rely on the
  // listing having filtered them.
  hostile.files = {"yuq-fs", "../../x"};
  auto refused = hostile.Download(Within(), {"../../x"}, nullptr, home + "/plugins");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(), "下载 ../../x 失败: 不是插件目录内的文件名");
  // From home/plugins one step up is home/x and two steps up is root/x, where "../../x" would
  // land.
  EXPECT_FALSE(std::filesystem::exists(home + "/x"));
  EXPECT_FALSE(std::filesystem::exists(root / "x"));
}

TEST(PluginReleaseTest, ListingsAndDownloadsFollowAFewSafeRedirects) {
  // The release host sends everything on to a mirror on another host; the mirror answers
  // files with one more hop of its own.
  HttpTestServer mirror([](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target == "/m/linux/") return res.Send(200, "<a href=\"1.2.0/\">1.2.0/</a>");
    if (req.target == "/m/linux/1.2.0/plugins/") return res.Send(200, "<a href=\"yuq-fs\">yuq-fs</a>");
    if (req.target == "/m/linux/1.2.0/plugins/yuq-fs") return res.Redirect(307, "/blob/yuq-fs");
    if (req.target == "/blob/yuq-fs") return res.Send(200, "mirrored plug-in");
    res.Send(404, "");
  }, "127.0.0.2");
  HttpTestServer origin([&](const HttpTestRequest& req, HttpTestResponse& res) {
    // Cutting the 5 characters of "/rel/" turns "/rel/linux/" into "/m/linux/" on the mirror.
    if (req.target.starts_with("/rel/")) return res.Redirect(302, mirror.Url("/m/" + req.target.substr(5)));
    if (req.target == "/loop/linux/") return res.Redirect(301, "/loop/linux/");
    if (req.target.starts_with("/away/")) return res.Redirect(302, "http://192.0.2.7/" + req.target.substr(6));
    res.Send(404, "");
  });

  auto release = ProbePlugins(Within(), origin.Url("/rel"), "");
  ASSERT_TRUE(release) << release.error().message();
  ASSERT_TRUE(*release);
  EXPECT_EQ((*release)->version, "1.2.0");
  TempDir dir;
  // The file takes two hops, from the origin to the mirror and on to /blob/yuq-fs, well within the
  // limit of five.
  auto got = (*release)->Download(Within(), {}, nullptr, dir.path());
  ASSERT_FALSE(got.error) << got.error->message();
  EXPECT_EQ(ReadText(dir / "yuq-fs"), "mirrored plug-in");

  // A loop ends after five redirects: six requests in all, then a clear error.
  auto loop = ListDir(Within(), origin.Url("/loop/linux/"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "http: stopped after 5 redirects");
  auto requests = origin.Requests();
  // Counting by target leaves out the requests made to this server by the probe and download
  // above.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.target == "/loop/linux/"; }), 6);

  // Plain HTTP may not leave this machine through a redirect: refused before anything is
  // sent, and the plug-in on disk stays as it was.
  PluginRelease away{.base = origin.Url("/away"), .dir = "linux", .version = "1.2.0", .files = {"yuq-fs"}};
  auto refused = away.Download(Within(), {}, nullptr, dir.path());
  ASSERT_TRUE(refused.error);
  // The message spells out both ports, including 80, which the redirect's address leaves implicit.
  EXPECT_EQ(refused.error->message(), "下载 yuq-fs 失败: http: refused a redirect from http://127.0.0.1:" +
                                          std::to_string(origin.port()) + " to http://192.0.2.7:80");
  EXPECT_EQ(ReadText(dir / "yuq-fs"), "mirrored plug-in");
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"yuq-fs"});
}

TEST(PluginReleaseTest, AFailedDownloadLeavesThePluginAsItWas) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) { res.Send(404, "gone"); });
  TempDir dir;
  WriteText(dir / "yuq-fs", "working plug-in");
  ::chmod((dir / "yuq-fs").c_str(), 0750);
  PluginRelease r{.base = server.Url(""), .dir = "linux", .version = "1.0.0", .files = {"yuq-fs", "yuq-web"}};
  auto got = r.Download(Within(), {}, nullptr, dir.path());
  ASSERT_TRUE(got.error);
  // Both files would fail here; the error names the first in the list.
  EXPECT_EQ(got.error->message(), "下载 yuq-fs 失败: " + r.URL("yuq-fs") + ": HTTP 404");
  EXPECT_TRUE(got.paths.empty());
  EXPECT_EQ(ReadText(dir / "yuq-fs"), "working plug-in");
  EXPECT_EQ(ModeOf(dir / "yuq-fs"), 0750u);
  // Neither a temporary file nor a set-aside copy remains after the failure.
  EXPECT_EQ(Entries(dir.path()), std::vector<std::string>{"yuq-fs"});
}

TEST(PluginReleaseTest, ASetAsideThatCannotBeMadeKeepsTheTarget) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) { res.Send(200, "new"); });
  TempDir dir;
  WriteText(dir / "yuq-fs", "old");
  // A folder with something in it cannot be replaced by renaming a file over it, so moving the old
  // plug-in aside fails even though the download itself succeeds.
  WriteText(dir / "yuq-fs.old/keep", "a folder in the way of the set-aside name");
  auto st = Install(Within(), server.Url("/f"), dir / "yuq-fs", nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(ReadText(dir / "yuq-fs"), "old");
  // The downloaded data is cleaned up too: just the old plug-in and the blocking folder are left.
  EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"yuq-fs", "yuq-fs.old"}));
}

TEST(PluginReleaseTest, PlainHttpIsRefusedExceptOnLoopback) {
  qb::Context done = qb::Context::Background().WithCancel();
  done.Cancel();  // nothing may leave even if the check were to pass
  auto r = ProbePlugins(done, "http://192.0.2.7/yuq-harness", "");
  ASSERT_FALSE(r);
  // Getting this message and not a cancellation error shows that the address is checked before the
  // context comes into play.
  EXPECT_EQ(r.error().message(), "插件下载地址必须使用 HTTPS（回环地址除外）: http://192.0.2.7/yuq-harness");
  // Being on loopback excuses plain HTTP but not another scheme, so ftp is refused here as well.
  PluginRelease rel{.base = "ftp://127.0.0.1/x", .dir = "linux", .version = "1", .files = {"a"}};
  TempDir dir;
  auto got = rel.Download(done, {}, nullptr, dir.path());
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->message().starts_with("插件下载地址必须使用 HTTPS"));
}

TEST(PluginReleaseTest, BaseComesFromTheEnvironment) {
  {
    // All closing slashes are trimmed, so joining a path to the base does not produce a double
    // slash.
    ScopedEnv env("YUQ_DOWNLOAD_BASE", "http://127.0.0.1:9/mirror///");
    EXPECT_EQ(Base(), "http://127.0.0.1:9/mirror");
  }
  // A null value stands for the variable not being set, which brings in the built-in HTTPS
  // address.
  ScopedEnv env("YUQ_DOWNLOAD_BASE", nullptr);
  EXPECT_TRUE(Base().starts_with("https://"));
  EXPECT_TRUE(Base().ends_with("/yuq-harness"));
  PluginRelease r{.base = "https://h/b", .dir = "linux", .version = "1.2", .files = {}};
  EXPECT_EQ(r.URL("yuq-fs"), "https://h/b/linux/1.2/plugins/yuq-fs");
  // A bare name is one that cannot lead out of a folder: not empty, not a dot name, and without
  // either kind of slash.
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) EXPECT_FALSE(IsBareName(bad)) << bad;
  // The length of 3 is needed: made from the literal alone, the view would stop at the NUL and
  // hold just "a", an acceptable name.
  EXPECT_FALSE(IsBareName(std::string_view("a\0b", 3)));
  EXPECT_TRUE(IsBareName("yuq-fs.exe"));
}

}  // namespace
}  // namespace harness::selfupdate
