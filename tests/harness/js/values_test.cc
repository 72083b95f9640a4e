// Values and their conversions, equalities, operators and iteration, including where the
// language deliberately differs from JavaScript.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "harness/js/number.h"
#include "harness/js/value.h"
#include "run_script.h"

namespace harness::js {
namespace {

using testing::RunScript;

using testing::Case;

TEST(JsValues, NumbersAsText) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::pair<double, const char*> cases[] = {
      {42, "42"}, {-7, "-7"}, {-0.0, "0"}, {999999999999999, "999999999999999"}, {1e15, "1e+15"},
      {9007199254740992.0, "9.007199254740992e+15"}, {0.5, "0.5"}, {100.25, "100.25"},
      {0.1 + 0.2, "0.30000000000000004"}, {123456.5, "123456.5"}, {1234567.5, "1.2345675e+06"},
      {0.0001, "0.0001"}, {0.00001, "1e-05"}, {-2.5e-8, "-2.5e-08"}, {std::nan(""), "NaN"}, {inf, "+Inf"},
      {-inf, "-Inf"}, {1e21, "1e+21"}, {1.5e300, "1.5e+300"}, {5e-324, "5e-324"}, {-1e-7, "-1e-07"},
  };
  for (auto [d, want] : cases) EXPECT_EQ(FormatNumber(d), want) << want;
}

// Surrounding white space is dropped, including the two multi-byte spaces U+00A0 and U+3000.
// Hexadecimal needs a binary exponent: 0x1p4 is 1 * 2^4 = 16, while 0x10 is NaN. An underscore may
// not lead, trail or double. Overflow gives NaN but underflow gives 0, and blank text is NaN where
// JavaScript says 0.
TEST(JsValues, TextsAsNumbers) {
  const std::pair<const char*, double> cases[] = {
      {" 42 ", 42}, {"0x1p4", 16}, {"1_000", 1000}, {"-0x_1p1", -2}, {"Infinity", INFINITY}, {"-inf", -INFINITY},
      {"NaN", NAN}, {"", NAN}, {"   ", NAN}, {"0x10", NAN}, {"1e400", NAN}, {"1__0", NAN}, {"_1", NAN}, {"1_", NAN},
      {"1e-400", 0}, {".5", 0.5}, {"5.", 5}, {"+.5e1", 5}, {"\xC2\xA0" "7\xE3\x80\x80", 7}, {"1 2", NAN}, {"0b1", NAN},
  };
  for (auto [text, want] : cases) {
    double got = ToNumber(Value::String(text));
    // NaN is unequal to itself, so an equality check on such a row could not pass.
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << text;
    } else {
      EXPECT_EQ(got, want) << text;
    }
  }
  // The default value counts as 0, yet an array is NaN even when its one element is a number;
  // JavaScript would read [1] as 1.
  EXPECT_EQ(ToNumber(Value()), 0);
  EXPECT_TRUE(std::isnan(ToNumber(Value::Array({Value::Number(1)}))));
}

// Casting an out-of-range double to an integer is undefined in C++, so the conversion has to
// settle these inputs itself: NaN becomes 0 and anything beyond the range becomes the nearer
// limit.
TEST(JsValues, IntegerConversionsAreTotal) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(TruncInt64(std::nan("")), 0);
  EXPECT_EQ(TruncInt64(inf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(TruncInt64(-inf), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(TruncInt64(1e300), std::numeric_limits<std::int64_t>::max());
  // This is 2^63, one more than the largest int64. The limit itself has no exact double and rounds
  // up to this value, so a range check that lets equality through would overflow the cast.
  EXPECT_EQ(TruncInt64(9223372036854775808.0), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(TruncInt64(-9223372036854775808.0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(TruncInt64(-2.9), -2);
  // The range is lopsided: -2^63 fits exactly and 2^63 does not, so the two ends need different
  // comparisons.
  EXPECT_FALSE(IsInt64(9223372036854775808.0));
  EXPECT_TRUE(IsInt64(-9223372036854775808.0));
  EXPECT_FALSE(IsInt64(std::nan("")));
  EXPECT_FALSE(IsInt64(3.5));
  // The same conversions reached from scripts.
  const Case cases[] = {
      {"return ~Number('nan')", "-1"},
      {"return ~Number('inf')", "-9.223372036854776e+18"},
      {"return ~5", "-6"},
      {"return ~(-1e300)", "9.223372036854776e+18"},
      {"return [1, 2][Number('nan')]", "null"},
      {"return [1, 2][Number('inf')]", "null"},
      {"return [1, 2][-0.5]", "1"},
      {"return 'abc'[Number('-inf')]", "null"},
      {"return [1, 2, 3].slice(Number('nan'), Number('inf'))", "[1,2,3]"},
      {"return [1, 2, 3].slice(Number('-inf'), -1e300)", "[]"},
      {"return 'abc'.slice(-1e300)", "\"abc\""},
      {"return 'ab'.padEnd(Number('nan'), 'x')", "\"ab\""},
      {"return 'ab'.padEnd(-1e300, 'x')", "\"ab\""},
      {"return 'ab'.padEnd(Number('inf'), 'x')", "error: js: padEnd: string too long (limit 256 MiB)"},
      {"return 'ab'.padEnd(1e12)", "error: js: padEnd: string too long (limit 256 MiB)"},
      {"return 'ab'.repeat(Number('inf'))", "error: js: repeat: string too long (limit 256 MiB)"},
      {"return 'ab'.repeat(Number('nan'))", "\"\""},
      {"return ''.repeat(1e300)", "\"\""},
      {"return 'ab'.repeat(-1)", "error: js: repeat: count must not be negative"},
      {"return 'ab'.repeat(-1e300)", "error: js: repeat: count must not be negative"},
      {"return parseInt('99999999999999999999')", "9.223372036854776e+18"},
      {"return parseInt('-99999999999999999999')", "-9.223372036854776e+18"},
      {"return parseInt('-9223372036854775808')", "-9.223372036854776e+18"},
  };
  // Infinity saturates to 2^63-1, whose complement is -2^63; -1e300 goes the opposite way. An
  // index of -0.5 truncates to 0 and finds 1, but a NaN index gives null instead of element 0, so
  // indexing must tell NaN apart before converting. In slice, NaN does mean 0, and two hugely
  // negative bounds both land on the start, leaving an empty array. The limit on repeat concerns
  // the resulting size, not the count, which is why an empty string may be repeated 1e300 times.
  testing::ExpectScripts(cases);
}

// Non-finite numbers are returned as null, so rows that must tell NaN from null wrap the value in
// String. That is how 5 / 0 is seen to be NaN here and not Infinity.
TEST(JsValues, ConversionsEqualitiesAndOperators) {
  const Case cases[] = {
      {"return String([1, [2, 3], null])", "\"1,2,3,undefined\""},
      {"return String([])", "\"\""},
      {"return String({a: 1})", "\"[object]\""},
      {"return String(x => x)", "\"[function]\""},
      {"const f = async () => 1; return String(f())", "\"[function]\""},
      {"return String(Math)", "\"[object]\""},
      {"return [5 / 0, -5 / 0, 5 % 0, -7 % 3, 7 % -3]", "[null,null,null,-1,1]"},
      {"return [String(5 / 0), String(0 / 0)]", "[\"NaN\",\"NaN\"]"},
      {"return ['3' + 4, 3 + '4', true + 1, undefined + 1, [1] + 1]", "[\"34\",\"34\",2,1,null]"},
      {"return String([1] - 1)", "\"NaN\""},
      {"return ['10' < '9', '10' < 9]", "[true,false]"},
      {"const n = Number('nan'); return [n == n, n < 1, n >= 1]", "[false,false,false]"},
      {"return [undefined == null, undefined == 0, '1' == 1, true == '1', '1,2' == [1, 2], [1, 2] == '1,2']",
       "[true,false,true,true,true,false]"},
      {"const a = [1]; return [a == a, a === a, a != a]", "[false,false,true]"},
      {"return [0 === -0, null === undefined, 'a' === 'a', 1 === '1']", "[true,true,true,false]"},
      {"return [Boolean('0'), Boolean(0), Boolean(Number('nan')), Boolean([]), Boolean(''), Boolean({})]",
       "[true,false,false,true,false,true]"},
      {"const f = async () => 1; return typeof f()", "\"function\""},
      {"return [typeof null, typeof Math, typeof [], typeof 'x', typeof 1, typeof true, typeof parseInt]",
       "[\"undefined\",\"object\",\"object\",\"string\",\"number\",\"boolean\",\"function\"]"},
      {"let out = []; for (const c of 'h\xC3\xA9llo') { out = out.push(c) } return out", "[\"h\",\"\xC3\xA9\",\"l\",\"l\",\"o\"]"},
      {"return 'h\xC3\xA9llo'.length", "5"},
      {"for (const c of '\xFF' + 'a') { return c }", "\"\xEF\xBF\xBD\""},
      {"for (const x of null) {}", "error: js: cannot iterate null/undefined"},
      {"for (const x of {a: 1}) {}", "error: js: for..of expects an array or string, got object"},
      {"for (const x of 5) {}", "error: js: for..of expects an array or string, got number"},
      {"for (const x of x => x) {}", "error: js: for..of expects an array or string, got function"},
      {"return 2 ** 0.5 * 2 ** 0.5 > 1.99", "false"},  // ((2 ** 0.5) * 2) ** 0.5
      {"return [1 ** Number('nan'), Number('nan') ** 0]", "[1,1]"},
      {"return -'5'", "error: js: unary - expects a number, got string"},
      {"return ~'5'", "error: js: ~ expects a number"},
      {"return +'  12 '", "12"},
  };
  // Loose equality depends on the order of its sides: '1,2' == [1, 2] holds and the reverse does
  // not, and an array is unequal even to itself. Two strings compare as text, so '10' < '9', while
  // a number on one side makes it numeric. The remainder takes the sign of the dividend. Power and
  // product share one left-to-right level, so the commented row is (1.414 * 2) ** 0.5, about 1.68.
  // A stray byte 0xFF is iterated as U+FFFD.
  testing::ExpectScripts(cases);
}

TEST(JsValues, ScopesBindAndAssignAsSpecified) {
  const Case cases[] = {
      {"function f() { fresh = 1 } f(); return typeof fresh", "error: js: fresh is not defined"},
      {"let x = 1; let x = 2; return x", "2"},
      {"const c = 1; c = 5; return c", "5"},
      {"let x = 1; if (true) { let x = 2 } return x", "2"},
      {"{ let inner = 1 } return inner", "error: js: inner is not defined"},
      {"y = 3; return y", "3"},
      {"z += 1", "error: js: z is not defined"},
      {"let n = 1; n += (n += 4); return n", "10"},
      {"let fs = []; for (let i = 0; i < 3; i++) { fs = fs.push(() => i) } return fs.map(f => f())", "[3,3,3]"},
      {"let fs = []; for (const i of [0, 1, 2]) { fs = fs.push(() => i) } return fs.map(f => f())", "[0,1,2]"},
  };
  // A plain assignment to an unknown name binds it in the current scope, so fresh ends with f,
  // while += must read the name first and fails. Compound assignment evaluates its right side
  // before reading the left: n becomes 5 inside the parentheses, then 5 + 5 gives 10, where
  // JavaScript gives 6. The counting loop shares one i among its closures, which see 3 after the
  // loop; for..of binds a new i on each pass.
  testing::ExpectScripts(cases);
}

TEST(JsValues, BuildingInLoopsIsLinear) {
  // Appending at the tip of a string or array grows its buffer in place; each of these
  // would take minutes if every step copied.
  EXPECT_EQ(RunScript("let s = ''; for (let i = 0; i < 300000; i++) { s += 'ab' } return s.length"), "600000");
  // The last element is 199999 and the length 200000, so the sum checks the content and the size
  // together.
  EXPECT_EQ(RunScript("let a = []; for (let i = 0; i < 200000; i++) { a = a.push(i) } return a[199999] + a.length"),
            "399999");
  EXPECT_EQ(RunScript("let s = ''; for (let i = 0; i < 200000; i++) { s = s + `${i % 10}` } return s.length"), "200000");
  // Branching off an older value copies, and leaves both values intact.
  EXPECT_EQ(RunScript("const a = [1].push(2); const b = a.push(3); const c = a.push(4); return [a, b, c]"),
            "[[1,2],[1,2,3],[1,2,4]]");
  // The append that makes t may take the room right after "xy". The one that makes u starts from
  // the same older s, so it has to copy or it would overwrite the "1" that t sees.
  EXPECT_EQ(RunScript("const s = 'x' + 'y'; const t = s + '1'; const u = s + '2'; return [s, t, u]"),
            "[\"xy\",\"xy1\",\"xy2\"]");
  // push returns the longer array and leaves its receiver as it was, which is why the loops above
  // assign the result back.
  EXPECT_EQ(RunScript("const a = [1, 2]; a.push(3); return a"), "[1,2]");
}

// Freeing or writing a value by plain recursion would use a stack frame for each level, and these
// depths are meant to exhaust the stack if that happens.
TEST(JsValues, DeepValuesAndClosureChainsAreFreedAndWrittenWithoutRecursion) {
  EXPECT_EQ(RunScript("let x = []; for (let i = 0; i < 300000; i++) { x = [x] } x = 0; return 'freed'"), "\"freed\"");
  // Each pass closes over the previous function through its own g, so dropping f releases a chain
  // of 100000 closures and their scopes.
  EXPECT_EQ(RunScript("let f = () => 0; for (const i of '.'.repeat(100000).split('')) { const g = f; f = () => g } "
                      "f = 0; return 'freed'"),
            "\"freed\"");
  // A one-element array joins to the text of its element with no brackets or commas, so the whole
  // nest collapses to 1.
  std::string json = RunScript("let x = 1; for (let i = 0; i < 100000; i++) { x = [x] } return String(x)");
  EXPECT_EQ(json, "\"1\"");
  std::string deep = RunScript("let x = 1; for (let i = 0; i < 100000; i++) { x = {a: x} } return JSON.stringify(x).length");
  // Each level adds six characters, {"a": before the inner value and } after it, and the innermost
  // 1 adds one more.
  EXPECT_EQ(deep, std::to_string(100000 * 6 + 1));
}

}  // namespace
}  // namespace harness::js
