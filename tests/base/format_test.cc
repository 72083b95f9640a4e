/*
 * Pins the exact text produced by the string helpers: quoting, list and duration formatting, exit
 * status text, trimming and ASCII case folding. The table-driven tests feed rows of input and
 * expected output through one helper and stream the input into the failure message, so a broken
 * row can be found. Tests share no state, so their order does not matter. Where raw bytes and
 * escapes must be told apart, the rows spell out both.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace quillo::base {
namespace {

using namespace std::chrono_literals;

TEST(QuoteTest, MatchesGoQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"abc def", R"("abc def")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00", 1), R"("\x00")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"<&>'", R"("<&>'")"},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},        // an encoded U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"ok\xe2\x82", R"("ok\xe2\x82")"},             // cut character: each byte
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xc2\x85", R"("\u0085")"},
      {"a\u200bb", R"("a\u200bb")"},                  // zero-width space (format)
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\u0378", R"("\u0378")"},                      // unassigned
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0301", "\"\u0301\""},                       // combining mark is printable
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.in;
  }
}

TEST(FormatListTest, GoListForm) {
  EXPECT_EQ(FormatList({}), "[]");
  EXPECT_EQ(FormatList({"a"}), "[a]");
  // Elements are joined by one space without quotes, so the empty last element shows up as nothing
  // more than the space before the bracket.
  EXPECT_EQ(FormatList({"a", "b c", ""}), "[a b c ]");
}

// Below one second a single unit carries the fraction (1100ns is 1.1µs). From one second up the
// form is h, m, s with lower zero units kept, so 2min is 2m0s. The last row is the edge case: the
// magnitude of the int64 minimum does not fit in int64, so negating it before formatting would
// overflow.
TEST(FormatDurationTest, MatchesGoDurationString) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {100ms, "100ms"},
      {1000001ns, "1.000001ms"},
      {999999999ns, "999.999999ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {59s, "59s"},
      {2min, "2m0s"},
      {61s, "1m1s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {100h + 1ns, "100h0m0.000000001s"},
      {-3s, "-3s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

TEST(FormatTest, ExitStatusAndTrim) {
  EXPECT_EQ(ExitStatusText(0), "exit status 0");
  EXPECT_EQ(ExitStatusText(127), "exit status 127");
  EXPECT_EQ(ExitStatusText(-1), "exit status -1");
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b\n"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(TrimSpace("x"), "x");
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");  // ASCII only
}

}  // namespace
}  // namespace quillo::base

namespace quillo::base {
namespace {

TEST(FormatTest, EqualFoldAsciiFoldsOnlyAsciiLetters) {
  struct Case {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Content-Type", "content-type", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as bytes
      {"[", "{", false},                // 0x5b and 0x7b differ by 0x20 but are not letters
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace quillo::base
