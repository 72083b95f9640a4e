/*
 * Checks the text a Logger hands to its sink, one record per call. Three tests collect records in
 * memory, while the last points descriptor 2 at a file to see what a default-constructed logger
 * writes. The time changes on every run, so it is matched by pattern and the rest of the record is
 * compared exactly.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/temp_dir.h"

namespace quillo::base {
namespace {

struct Captured {
  std::vector<std::string> lines;
  Logger Make(LogLevel min = LogLevel::kInfo) {
    // The sink holds a pointer to this object, so the Captured must outlive its Logger and must
    // not be moved or copied in between.
    return Logger(min, [this](std::string_view line) { lines.emplace_back(line); });
  }
};

// The record without its time, which the tests check separately.
std::string AfterTime(const std::string& line) {
  const auto sp = line.find(' ');
  return sp == std::string::npos ? line : line.substr(sp + 1);
}

TEST(LoggerTest, RecordShapeAndLevels) {
  Captured c;
  Logger log = c.Make();
  log.Info("started", {{"port", "8080"}});
  log.Warn("slow", {});
  log.Error("failed", {{"err", "boom"}, {"path", "/tmp/x"}});
  ASSERT_EQ(c.lines.size(), 3u);
  const std::regex time_field("^time=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}(Z|[+-]\\d\\d:\\d\\d) ");
  for (const auto& line : c.lines) EXPECT_TRUE(std::regex_search(line, time_field)) << line;
  EXPECT_EQ(AfterTime(c.lines[0]), "level=INFO msg=started port=8080");
  EXPECT_EQ(AfterTime(c.lines[1]), "level=WARN msg=slow");
  EXPECT_EQ(AfterTime(c.lines[2]), "level=ERROR msg=failed err=boom path=/tmp/x");
}

TEST(LoggerTest, QuotesWhatWouldBreakTheRecord) {
  // Quotes appear around empty values and those with a space, an equals sign, a quote, a control
  // character, an invalid UTF-8 byte or a no-break space. A backslash, colon, slash, comma or
  // printable accented letter alone leaves the value bare.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"a=b", R"("a=b")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nbreak", R"("line\nbreak")"},
      {"tab\there", R"("tab\there")"},
      {"\xff", R"("\xff")"},
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},
      {"C:\\dir", "C:\\dir"},
      {"caf\xc3\xa9:1/x,y", "caf\xc3\xa9:1/x,y"},
  };
  for (const auto& cs : cases) {
    Captured c;
    c.Make().Info("m", {{"k", cs.value}});
    ASSERT_EQ(c.lines.size(), 1u);
    EXPECT_EQ(AfterTime(c.lines[0]), "level=INFO msg=m k=" + cs.want) << cs.value;
  }
  Captured c;
  // Messages and keys follow the same quoting rule as values.
  c.Make().Info("app data dir unavailable; falling back to cwd", {{"bad key", "v"}});
  EXPECT_EQ(AfterTime(c.lines[0]), R"(level=INFO msg="app data dir unavailable; falling back to cwd" "bad key"=v)");
}

TEST(LoggerTest, MinimumLevelDrops) {
  Captured c;
  Logger log = c.Make(LogLevel::kWarn);
  log.Info("dropped");
  log.Warn("kept");
  log.Log(LogLevel::kError, "kept too", {});
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(AfterTime(c.lines[0]), "level=WARN msg=kept");
  EXPECT_EQ(AfterTime(c.lines[1]), R"(level=ERROR msg="kept too")");
}

TEST(LoggerTest, DefaultWritesWholeLinesToStandardError) {
  TempDir dir;
  const std::string path = dir / "stderr";
  // Text still buffered must go out before descriptor 2 changes, or it would land in the file.
  std::fflush(stderr);
  const int saved = ::dup(STDERR_FILENO);
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ::dup2(::fileno(f), STDERR_FILENO);
  Logger log;
  log.Info("one", {{"n", "1"}});
  log.Error("two");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::fclose(f);
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  // The match covers the whole file, so any extra or split output fails.
  const std::regex two_lines("time=\\S+ level=INFO msg=one n=1\ntime=\\S+ level=ERROR msg=two\n");
  EXPECT_TRUE(std::regex_match(*text, two_lines)) << *text;
}

}  // namespace
}  // namespace quillo::base
