// What a script may cost: caps on every road that builds a long string or array, positions
// in non-ASCII text that do not rescan it, and widths at the edge of the number range.
#include <gtest/gtest.h>

#include "run_script.h"

namespace harness::js {
namespace {

using testing::Case;

const std::string kArrayCap = "error: js: array too long (limit 33554432 elements)";
const std::string kStringCap = "error: js: string too long (limit 256 MiB)";

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLO_TEST_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(QUILLO_TEST_UNDER_ASAN)
constexpr bool kUnderAddressSanitizer = true;
#else
constexpr bool kUnderAddressSanitizer = false;
#endif

const std::string kDoubled = "let x = ['a'.repeat(1048576)]; let i = 0; while (i < 30) { x = [x, x]; i = i + 1 } ";

TEST(JsBounds, EveryRoadThatBuildsAnArrayOrStringIsCapped) {
  const Case cases[] = {
      // 2^25 + 1 pieces of each kind: refused before they are built.
      {"return 'a'.repeat(33554433).split('').length", kArrayCap},
      {"return '\xC3\xA9'.repeat(33554433).split('').length", kArrayCap},
      {"return ','.repeat(33554432).split(',').length", kArrayCap},
      {"return 'a'.repeat(134217728).replaceAll('', 'x').length", kStringCap},
      {"return '\xC9\x90'.repeat(134217728).toUpperCase().length", kStringCap},
      // An array of arrays shares its elements, so 31 small arrays stand for a text of
      // 2^30 copies of 1 MiB: every road that writes it out stops at the cap.
      {kDoubled + "return x.join('').length", kStringCap},
      {kDoubled + "return String(x).length", kStringCap},
      {kDoubled + "return `${x}`.length", kStringCap},
      {kDoubled + "return ('' + x).length", kStringCap},
      {kDoubled + "return [x].join().length", kStringCap},
      {kDoubled + "return 'a'.includes(x)", kStringCap},
      {kDoubled + "return JSON.stringify(x).length", kStringCap},
      {"let x = ['ab']; let i = 0; while (i < 10) { x = [x, x]; i = i + 1 } "
       "return [String(x).length, x.join('-').length, JSON.stringify(x).length]",
       "[3071,3071,9213]"},
      // A for-of loop walks a long text without making all its code points at once.
      {"let n = 0; for (const c of 'ab'.repeat(200000)) { if (c === 'b') { n = n + 1 } } return n", "200000"},
  };
  testing::ExpectScripts(cases);
}

// Reaching the cap means parsing 2^25 numbers, which takes minutes in an unoptimised
// sanitizer build; the plain build runs it.
TEST(JsBounds, JsonParseArraysAreCapped) {
  if (kUnderAddressSanitizer) GTEST_SKIP() << "2^25 elements are too slow to parse under the sanitizers";
  const Case cases[] = {
      {"try { JSON.parse('[' + '0,'.repeat(33554432) + '0]') } catch (e) { return 'caught ' + e }",
       "\"caught js: array too long (limit 33554432 elements)\""},
  };
  testing::ExpectScripts(cases);
}

TEST(JsBounds, NonAsciiPositionsAgreeWithTheCodePointWalk) {
  const Case cases[] = {
      {"const s = 'a\xC3\xA9\xF0\x9F\x98\x80z'; return [s.length, s[0], s[1], s[2], s[3], s[4], s[-1], s[1.7]]",
       "[4,\"a\",\"\xC3\xA9\",\"\xF0\x9F\x98\x80\",\"z\",null,null,\"\xC3\xA9\"]"},
      {"const s = '\xC3\xA9'.repeat(200) + 'x'; return [s[63], s[64], s[199], s[200], s.slice(198), s.slice(-3, -1)]",
       "[\"\xC3\xA9\",\"\xC3\xA9\",\"\xC3\xA9\",\"x\",\"\xC3\xA9\xC3\xA9x\",\"\xC3\xA9\xC3\xA9\"]"},
      // A shorter value of a buffer that a longer one has already indexed.
      {"const a = '\xC3\xA9'.repeat(130); const b = a + 'xyz'; const n = b.length; return [n, a.length, a[129], a[130], b[130]]",
       "[133,130,\"\xC3\xA9\",null,\"x\"]"},
      // An invalid byte at the end is completed by bytes appended at the buffer's tip.
      {"const a = JSON.parse('\"\\u00e9\"').slice(0, 1) + 'q'; return [a.length, a[1]]", "[2,\"q\"]"},
      {"let out = ''; for (const c of 'h\xC3\xA9\xE4\xB8\xAD') { out = out + '[' + c + ']' } return out",
       "\"[h][\xC3\xA9][\xE4\xB8\xAD]\""},
      {"return 'x\xC3\xA9\xC3\xA9'.replaceAll('', '-')", "\"-x-\xC3\xA9-\xC3\xA9-\""},
  };
  testing::ExpectScripts(cases);
}

TEST(JsBounds, IndexingALongNonAsciiTextIsLinearOverall) {
  // Rescanning the text at each step would take hours here.
  EXPECT_EQ(testing::RunScript("const s = '\xC3\xA9'.repeat(100000) + '!'; let n = 0;"
                               "for (let i = 0; i < s.length; i = i + 1) { if (s[i] === '\xC3\xA9') { n = n + 1 } } return [n, s[100000]]"),
            "[100000,\"!\"]");
}

TEST(JsBounds, PadEndAtTheEdgesOfTheNumberRange) {
  const Case cases[] = {
      {"return 'a'.padEnd(1e300, 'ab')", "error: js: padEnd: string too long (limit 256 MiB)"},
      {"return 'a'.padEnd((1e308 * 10), '\xC3\xA9\xC3\xA9\xC3\xA9')", "error: js: padEnd: string too long (limit 256 MiB)"},
      {"return ['a'.padEnd(-(1e308 * 10), 'ab'), 'a'.padEnd(-1e300, 'ab'), 'a'.padEnd(undefined, 'ab'), 'a'.padEnd('9', 'b')]",
       "[\"a\",\"a\",\"a\",\"a\"]"},
      {"return ['\xC3\xA9'.padEnd(5, 'abc'), 'ab'.padEnd(4, '\xC3\xA9'), 'x'.padEnd(3, '')]",
       "[\"\xC3\xA9\x61\x62\x63\x61\x62\x63\",\"ab\xC3\xA9\xC3\xA9\",\"x\"]"},
      {"return ['ab'.repeat(1e300), 'ab'.repeat((1e308 * 10))]", "error: js: repeat: string too long (limit 256 MiB)"},
      {"return ['abc'.slice(-1e300, 1e300), 'abc'.slice(1e300), '\xC3\xA9\xC3\xA9'.slice(-(1e308 * 10), -1)]",
       "[\"abc\",\"\",\"\xC3\xA9\"]"},
  };
  testing::ExpectScripts(cases);
}

}  // namespace
}  // namespace harness::js
