/*
 * Tests the glob and grep tools and the matchers beneath them. The matcher tests call MatchGlob,
 * GlobToRegex and LineMatcher directly with tables of patterns, while the tool tests build real
 * file trees, call through a registry and compare the answer text. Long results are shown in part
 * and stored in full as an artifact, so several tests read both. The last tests check cost as well
 * as results: time for awkward patterns, prompt stops after a cancel, and peak memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>

#include <re2/re2.h>

#include "harness/tools/fs_tools.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
namespace qb = quillo::base;
using testing::Call;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Starts a new peak for PeakRssKb.
void ResetPeakRss() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The process's peak resident size since the last reset.
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The value is in kB. stol skips the blanks after the six characters of "VmHWM:" and stops at
    // the unit.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Sets the access and modification times to a whole second. lutimes doesn't follow a link, so a
// link gets a time of its own and its target keeps the old one.
void SetMtime(const std::string& path, long sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ::lutimes(path.c_str(), tv);
}

TEST(MatchGlobTest, Patterns) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  std::vector<Case> cases = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/deep/a.ts", true},
      {"*.ts", "a.tsx", false},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/sub/a.ts", false},
      {"src/**/*.ts", "src/a.ts", true},
      {"src/**/*.ts", "src/x/y/a.ts", true},
      {"src/**/*.ts", "lib/a.ts", false},
      {"**/*.md", "README.md", true},
      {"src/**", "src/a/b", true},
      {"?.c", "a.c", true},
      {"?.c", "ab.c", false},
      {"?.txt", "é.txt", true},
      {"[abc].go", "b.go", true},
      {"[a-c].go", "d.go", false},
      {"[^a-c].go", "d.go", true},
      {"[!a-c].go", "a.go", false},
      {"[abc.go", "a.go", false},        // malformed: matches nothing
      {"x*[", "xy", false},
      {"\\*.go", "*.go", false},         // no escape character: "\\" is literal
      {".env", "config/.env", true},
      {"a/*/c", "a\\b\\c", true},        // backslashes read as separators
      {"*", "", true},
      {"**/a/**/b/**", "x/a/y/z/b", true},
      {"**/a/**/b/**", "x/b/y/a", false},
      {"a/**/**/b", "a/b", true},
      {"**", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchGlob(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(GlobToRegexTest, IncludeFilters) {
  struct Case {
    const char* glob;
    const char* name;
    bool match;
  };
  // These filters know fewer special signs than MatchGlob: square brackets are plain text, and so
  // is a brace that isn't closed. A dot matches only itself, so "a.c" must not match "abc".
  std::vector<Case> cases = {
      {"*.{js,jsx}", "a.js", true},  {"*.{js,jsx}", "b.jsx", true}, {"*.{js,jsx}", "c.ts", false},
      {"*.go", "main.go", true},     {"*.go", "main.go.bak", false}, {"file?.txt", "file1.txt", true},
      {"*.文档", "说明.文档", true}, {"*.文档", "说明.txt", false},   {"a{b", "a{b", true},
      {"[ab].c", "[ab].c", true},    {"[ab].c", "a.c", false},       {"a.c", "abc", false},
  };
  for (const Case& c : cases) {
    RE2 re(GlobToRegex(c.glob));
    ASSERT_TRUE(re.ok()) << c.glob << ": " << re.error();
    EXPECT_EQ(RE2::PartialMatch(c.name, re), c.match) << c.glob << " ~ " << c.name;
  }
  // Pins the exact form: anchored at both ends, with "*" unable to cross a slash and the braces
  // turned into a group without capture.
  EXPECT_EQ(GlobToRegex("*.{js,jsx}"), "^[^/]*\\.(?:js|jsx)$");
}

// The scanning shortcut must find exactly the lines a line-by-line test finds.
TEST(LineMatcherTest, AgreesWithLineByLineMatching) {
  // The text mixes the awkward cases: a CRLF line, an empty line, non-ASCII letters and a last
  // line without a break. The line ending in "a" followed by one starting with "b" tempts "a\s+b"
  // to match across the break, which must not count.
  std::string text =
      "alpha beta\n"
      "  indented line\r\n"
      "\n"
      "foo(bar)\n"
      "tab\there\n"
      "x = 42;\n"
      "αβγ unicode\n"
      "ends with a\n"
      "b starts\n"
      "last line without break";
  std::vector<std::string> patterns = {"a",       "^b",        "a$",          "\\s+",       "a\\s+b",     "[^x]*",
                                       "^$",      "\\d+",      "foo\\(bar\\)", "(?i)ALPHA", "line\\r$",  "\\bwith\\b",
                                       "\\Aalpha", "break\\z", "(?-m)^b",     "a[^z]*b",    "β",          "line",
                                       "x|y",     ".*",        "e\\n"};
  for (const std::string& pat : patterns) {
    auto m = LineMatcher::Compile(pat);
    ASSERT_TRUE(m) << pat;
    // The reference applies the pattern to one line at a time, so anchors refer to that line and
    // nothing can reach into the next. "e\n" therefore matches no line at all.
    RE2 line_re(pat);
    std::vector<std::string> want, got;
    std::size_t number = 0, pos = 0;
    while (pos < text.size()) {
      std::size_t nl = text.find('\n', pos);
      // Cuts off the line feed but keeps a carriage return, which is what lets "line\r$" match.
      std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
      ++number;
      if (RE2::PartialMatch(line, line_re)) want.push_back(std::to_string(number) + ":" + line);
      if (nl == std::string::npos) break;
      pos = nl + 1;
    }
    m->ForEachMatch(text, [&](std::size_t n, std::string_view line) {
      got.push_back(std::to_string(n) + ":" + std::string(line));
      // Returning true asks for the next match, so the whole text is compared.
      return true;
    });
    EXPECT_EQ(got, want) << pat;
  }
  EXPECT_FALSE(LineMatcher::Compile("(unclosed"));
}

class SearchToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test keeps the policy it hands to the tools, so a later SetPolicy on it also affects
    // tools already registered. Artifacts go to a separate folder, so saved lists don't turn up in
    // later searches of the workspace.
    policy = std::make_shared<FsPolicy>(ws.path(), false, false, nullptr);
    artifacts = std::make_shared<Artifacts>(art.path());
    RegisterFs(reg, ws.path(), policy, artifacts);
  }
  TempDir ws, art;
  std::shared_ptr<FsPolicy> policy;
  std::shared_ptr<Artifacts> artifacts;
  Registry reg;
};

TEST_F(SearchToolsTest, GlobListsFilesNewestFirst) {
  WriteText(ws / "src/a.ts", "");
  WriteText(ws / "src/sub/b.ts", "");
  WriteText(ws / "c.ts", "");
  WriteText(ws / ".env", "");
  WriteText(ws / ".git/x.ts", "");
  WriteText(ws / "src/sub/.hg/y.ts", "");
  fs::create_directories(ws / "dir.ts");
  fs::create_symlink(ws / "src", ws / "linked.ts");  // a link to a folder: listed, not entered
  SetMtime(ws / "src/a.ts", 1000);
  SetMtime(ws / "src/sub/b.ts", 3000);
  SetMtime(ws / "c.ts", 2000);
  SetMtime(ws / "linked.ts", 2000);  // same time as c.ts: byte order decides
  struct Case {
    std::string args;
    std::string want;
  };
  // The first row shows what is left out: the folder "dir.ts" and the contents of .git and .hg.
  // The dot file .env is an ordinary file and can be found. Paths are relative to the folder
  // searched, so "src/sub" yields plain "b.ts", and a missing folder gives an empty result, not an
  // error.
  std::vector<Case> cases = {
      {R"({"pattern":"*.ts"})", "src/sub/b.ts\nc.ts\nlinked.ts\nsrc/a.ts\n(4 paths, modification-time order)"},
      {R"({"pattern":"src/*.ts"})", "src/a.ts\n(1 path, modification-time order)"},
      {R"({"pattern":"src/**/*.ts"})", "src/sub/b.ts\nsrc/a.ts\n(2 paths, modification-time order)"},
      {R"({"pattern":".env"})", ".env\n(1 path, modification-time order)"},
      {R"({"pattern":"*.ts","path":"src/sub"})", "b.ts\n(1 path, modification-time order)"},
      {R"({"pattern":"*.ts","path":"missing"})", "no files matched"},
      {R"({"pattern":""})", "error: pattern is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "glob", c.args).text, c.want) << c.args;

  policy->SetPolicy(false, true);
  EXPECT_TRUE(Call(reg, "glob", R"({"pattern":"*","path":"/etc"})").text.starts_with("error: [read-policy: path \"/etc\""));
}

TEST_F(SearchToolsTest, GlobSavesALongListInFull) {
  for (int i = 0; i < 101; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "many/f%03d.txt", i);
    WriteText(ws / name, "");
    // Every file gets a time of its own, so the order is fixed: f100 is the newest and f000 the
    // oldest.
    SetMtime(ws / name, 5000 + i);
  }
  std::string out = Call(reg, "glob", R"({"pattern":"*.txt"})").text;
  EXPECT_TRUE(out.starts_with("101 paths matched (modification-time order); first 100:\nmany/f100.txt\nmany/f099.txt\n"));
  std::string saved = testing::ArtifactPath(art.path(), "glob", 1);
  ASSERT_FALSE(saved.empty());
  // The hundred paths shown run from f100 to f001, so only the saved list has f000.
  EXPECT_TRUE(out.ends_with("many/f001.txt\n\nthe complete sorted list was saved to " + saved));
  std::string full = ReadText(saved);
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 101);
  EXPECT_TRUE(full.ends_with("many/f000.txt\n"));
}

TEST_F(SearchToolsTest, GrepFindsLinesGroupedByFile) {
  WriteText(ws / "a.js", "let x = 1;\nconst y = 2;\r\n");
  WriteText(ws / "b.jsx", "const z = 3;\n");
  WriteText(ws / "c.ts", "const w = 4;\n");
  WriteText(ws / "说明.文档", "const 中 = 5;\n");
  WriteText(ws / ".git/config", "const git = 1;\n");
  // The explicit length of 10 keeps the NUL and what follows it; without it the string would end
  // after "const a".
  WriteText(ws / "bin.dat", std::string("const a\0b\n", 10));
  // "const q\n" is 8 bytes: a NUL at index 1,048,577 is the last one looked at.
  WriteText(ws / "late-nul.txt", "const q\n" + std::string(1048577 - 8, 'x') + '\0');
  WriteText(ws / "after-nul.txt", "const r\n" + std::string(1048578 - 8, 'x') + '\0');
  WriteText(ws / "big.txt", "const big\n" + std::string(9 * 1024 * 1024, 'x'));
  fs::create_symlink(ws / "c.ts", ws / "link.ts");
  struct Case {
    std::string args;
    std::string want;
  };
  // A NUL within the inspected range makes grep skip the file, so "const [qr]" finds only "const
  // r", whose NUL lies one byte further on. The CRLF line in a.js is reported without its carriage
  // return. When the path names a single file, its heading is ".".
  std::vector<Case> cases = {
      {R"({"pattern":"const \\w = \\d","include":"*.{js,jsx}"})", "a.js\n2:const y = 2;\nb.jsx\n1:const z = 3;"},
      {R"({"pattern":"const","include":"*.文档"})", "说明.文档\n1:const 中 = 5;"},
      {R"({"pattern":"const [qr]"})", "after-nul.txt\n1:const r"},
      {R"({"pattern":"w = 4","path":"c.ts"})", ".\n1:const w = 4;"},
      {R"({"pattern":"nothing here"})", "no matches"},
      {R"({"pattern":"x","path":"missing"})", "no matches"},
      {R"({"pattern":"("})", "error: invalid regex: missing ): ("},
      {R"({"pattern":""})", "error: pattern is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "grep", c.args).text, c.want) << c.args;
}

TEST_F(SearchToolsTest, GrepCapsLongResultsAndSavesThemAll) {
  // 200 matches over 60 files: 260 lines.
  for (int f = 0; f < 60; ++f) {
    // Twenty files with 5 hits, 39 with 2 and one with 22 give 100 + 78 + 22 = 200 matches. With
    // one heading per file that makes 260 lines, more than the 250 shown.
    int n = f < 20 ? 5 : f < 59 ? 2 : 22;  // 100 + 78 + 22
    std::string body;
    for (int k = 0; k < n; ++k) body += "hit " + std::to_string(k) + "\nmiss\n";
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.txt", f);
    WriteText(ws / name, body);
  }
  std::string out = Call(reg, "grep", R"({"pattern":"^hit"})").text;
  std::string saved = testing::ArtifactPath(art.path(), "grep", 1);
  ASSERT_FALSE(saved.empty());
  ASSERT_TRUE(out.ends_with("\n\n(result capped at 250 matches; the complete match list was saved to " + saved + ")"))
      << out.substr(out.size() - 200);
  std::string shown = out.substr(0, out.find("\n\n(result capped"));
  // 250 lines without a final break hold 249 breaks, so headings count towards the cap along with
  // the matches.
  EXPECT_EQ(std::count(shown.begin(), shown.end(), '\n'), 249);
  EXPECT_TRUE(shown.starts_with("f00.txt\n1:hit 0\n"));
  std::string full = ReadText(saved);
  EXPECT_EQ(std::count(full.begin(), full.end(), '\n'), 260);
}

// Ten "**" against a deep path took seconds a file when "**" was tried by recursion.
TEST(MatchGlobTest, ManyDoubleStarsStayCheap) {
  // Each "**" may cover any number of the 60 folders, and the last segment never fits, so plain
  // backtracking would have to try every way of sharing them out. A hundred calls within two
  // seconds leaves 20 ms for each.
  std::string pattern, path;
  for (int i = 0; i < 10; ++i) pattern += "**/";
  pattern += "nomatch";
  for (int i = 0; i < 60; ++i) path += "d" + std::to_string(i) + "/";
  path += "file";
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(MatchGlob(pattern, path));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(SearchToolsTest, SearchesStopSoonAfterACancel) {
  for (int d = 0; d < 200; ++d) {
    // 200 folders with 50 files each give 10000 hits, far beyond what either tool shows, so a
    // search that ran to its end would have saved a list. That gives the empty artifact folder at
    // the end its meaning.
    for (int f = 0; f < 50; ++f) WriteText(ws / ("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"), "hit\n");
  }
  for (const char* tool : {"glob", "grep"}) {
    qb::Context ctx = qb::Context::Background().WithCancel();
    // Cancelled before the call starts, so the outcome doesn't depend on timing.
    ctx.Cancel();
    std::string args = std::string(tool) == "glob" ? R"({"pattern":"**/*.txt"})" : R"({"pattern":"hit"})";
    EXPECT_EQ(Call(reg, tool, args, ctx).text, "error: context canceled") << tool;
  }
  EXPECT_TRUE(fs::is_empty(art.path())) << "no file of a cancelled search";
}

// Long lines are cut in the answer; the complete list streams to its file.
TEST_F(SearchToolsTest, GrepCutsLongLinesAndStreamsTheFullList) {
  WriteText(ws / "long.txt", "hit " + std::string(7 << 20, 'x') + "\n");
  std::string out = Call(reg, "grep", R"({"pattern":"hit"})").text;
  // The single matching line is over 7 MiB long, yet the answer has to stay below 10000 bytes and
  // end in the mark for a cut.
  EXPECT_LT(out.size(), 10000u);
  EXPECT_TRUE(out.ends_with("…")) << out.substr(0, 100);
  fs::remove(ws / "long.txt");

  // 200 MB of short matching lines in 25 files: the overflow goes to the file as found, so
  // memory stays near one file's size, not the whole list's.
  std::string body;
  while (body.size() < (8 << 20) - 16) body += "hit a match\n";
  // The loop stops at 699050 lines of 12 bytes, so each file has 8388600 bytes, just under 8 MiB.
  for (int f = 0; f < 25; ++f) WriteText(ws / ("m" + std::to_string(f) + ".txt"), body);
  // Assigning a new string lets go of the large buffer, which clear() would usually keep, so it
  // doesn't weigh on the measurement.
  body = std::string();
  // The reset has to come before the baseline is read. Otherwise an earlier, higher peak would be
  // the baseline and could hide what this search adds.
  ResetPeakRss();
  long before = PeakRssKb();
  out = Call(reg, "grep", R"({"pattern":"hit"})").text;
  long grown = PeakRssKb() - before;
  const std::string saved = testing::ArtifactPath(art.path(), "grep", 1);
  ASSERT_TRUE(out.ends_with("the complete match list was saved to " + saved + " (cut at 64 MiB))"))
      << out.substr(out.size() - 300);
  // The matches exceed the artifact limit, so the saved file is filled to exactly that limit and
  // the answer says it was cut.
  EXPECT_EQ(fs::file_size(saved), kArtifactMaxBytes);
  // Both sides are in KiB, so growth must stay below 64 MiB, about a third of the matching text.
  // Holding the whole list in memory would go past that.
  EXPECT_LT(grown, 64 * 1024) << "peak memory grew by " << grown << " KiB";
}

}  // namespace
}  // namespace harness::tools
