// Global functions, string and array methods, JSON and Math, by the tables' edge cases.
#include <gtest/gtest.h>

#include "harness/js/json.h"
#include "run_script.h"

namespace harness::js {
namespace {

using testing::RunScript;

using testing::Case;

// Each row pairs a script with its result written as JSON, or with "error: " and the message. NaN
// and undefined both print as null, so a row that must show NaN wraps the value in String().
TEST(JsBuiltins, GlobalFunctions) {
  // Several results differ from a browser's. parseInt takes leading digits and ignores the radix,
  // so '0x1F' stops at the x and gives 0. parseFloat needs the whole text to be a number, so
  // '1.5abc' gives null, while the hexadecimal '0x1p3' is 1 * 2^3 = 8. Array(3) holds the single
  // element 3. Error() builds an object whose toString is a text field, which is why calling it
  // fails.
  const Case cases[] = {
      {"return [Number(), Number('12'), String(), String(undefined), Boolean(), Boolean(1)]",
       "[0,12,\"\",\"undefined\",false,true]"},
      {"return [isNaN(), isNaN(undefined), isNaN('x'), isNaN('1')]", "[false,false,true,false]"},
      {"return [parseInt('  -42abc'), parseInt('abc'), parseInt(''), parseInt(undefined), parseInt(3.7), parseInt('0x1F', 16)]",
       "[-42,null,null,null,3,0]"},
      {"parseInt()", "error: js: parseInt expects a string"},
      {"return [parseFloat('1.5abc'), parseFloat('  2.5  '), parseFloat('1e400'), parseFloat('0x1p3')]", "[null,2.5,null,8]"},
      {"parseFloat()", "error: js: parseFloat expects a string"},
      {"return [Array(3), Array(), Array(1, 'a')]", "[[3],[],[1,\"a\"]]"},
      {"return [isArray([]), isArray('a'), isArray()]", "[true,false,false]"},
      {"return Object(1, 2)", "{}"},
      {"return [Error(), Error(undefined).message, Error('m').toString]",
       "[{\"message\":\"error\",\"toString\":\"error\"},\"undefined\",\"m\"]"},
      {"Error('m').toString()", "error: js: toString is not a function (on object)"},
      {"const Number = 1; return Number", "1"},
  };
  testing::ExpectScripts(cases);
}

TEST(JsBuiltins, ConsoleLogJoinsItsArguments) {
  std::vector<std::string> logs;
  EXPECT_EQ(RunScript("console.log('a', 1, [2, 3], null, {}); console.log()", &logs), "null");
  // Arguments are joined by one space. Inside a log line null reads "undefined", an array is its
  // elements joined by commas, and a call without arguments still makes an empty line.
  EXPECT_EQ(logs, (std::vector<std::string>{"a 1 2,3 undefined [object]", ""}));
  // Without a log vector the output is discarded and the script runs on as usual.
  EXPECT_EQ(RunScript("console.log('dropped'); return 1"), "1");
}

TEST(JsBuiltins, StringMethods) {
  // indexOf answers in bytes: in 'a\xC3\xA9x' the x comes after 1 + 2 = 3 bytes. slice, [] and
  // length count code points, where the same x is at 2, so the two agree only on ASCII text.
  // padEnd adds whole copies of the pad: width 5 needs 4 more characters, which takes two copies
  // of 'xyz' and gives 7 in total. slice converts a text end but takes a text start as 0. split()
  // without an argument splits at commas.
  const Case cases[] = {
      {"return ['\xC3\xA9t\xC3\xA9 \xC3\x9F'.toUpperCase(), '\xC3\x89T\xC3\x89'.toLowerCase(), 'ab'.toString()]",
       "[\"\xC3\x89T\xC3\x89 \xC3\x9F\",\"\xC3\xA9t\xC3\xA9\",\"ab\"]"},
      {"return '\xE3\x80\x80 a b \\n'.trim()", "\"a b\""},
      {"return ['abc'.includes(), 'abc'.includes('bc'), 'abc'.startsWith('ab'), 'abc'.endsWith('x')]",
       "[true,true,true,false]"},
      {"return ['a\xC3\xA9' + 'x'.indexOf('x'), 'a\xC3\xA9x'.indexOf('x'), 'abc'.indexOf(''), 'abc'.indexOf('z')]",
       "[\"a\xC3\xA9" "0\",3,0,-1]"},
      {"return ['a\xC3\xA9x'.slice(2), 'a\xC3\xA9x'[2], 'a\xC3\xA9x'.length]", "[\"x\",\"x\",3]"},
      {"return ['abcdef'.slice(-2), 'abcdef'.slice('2'), 'abcdef'.slice(1, '3'), 'abcdef'.slice(4, 2), 'abc'.slice(1, undefined)]",
       "[\"ef\",\"abcdef\",\"bc\",\"\",\"bc\"]"},
      {"return ['a,b'.split(), 'abc'.split(''), ''.split(','), ''.split(''), 'a,,b'.split(','), 'a\xC3\xA9'.split('')]",
       "[[\"a\",\"b\"],[\"a\",\"b\",\"c\"],[\"\"],[],[\"a\",\"\",\"b\"],[\"a\",\"\xC3\xA9\"]]"},
      {"return ['aXbX'.replace('X', '-'), 'ab'.replace('', '>'), 'aXbX'.replaceAll('X', '-'), 'ab'.replaceAll('', '.'), 'aaa'.replaceAll('aa', 'b')]",
       "[\"a-bX\",\">ab\",\"a-b-\",\".a.b.\",\"ba\"]"},
      {"return ['a'.padEnd(5, 'xyz'), 'a'.padEnd(3), 'abc'.padEnd(2, 'x'), 'a'.padEnd('5', 'x'), 'a'.padEnd(4, '')]",
       "[\"axyzxyz\",\"a  \",\"abc\",\"a\",\"a\"]"},
      {"return ['ab'.repeat(2.9), 'ab'.repeat(), 'ab'.repeat('3'), 'ab'.repeat(0)]", "[\"abab\",\"\",\"\",\"\"]"},
      {"return 'x'.padStart(3)", "error: js: property \"padStart\" not found on string"},
      {"const f = async () => 'b'; return 'abc'.replace(f(), 'B')", "\"aBc\""},
  };
  testing::ExpectScripts(cases);
}

TEST(JsBuiltins, ArrayMethods) {
  // push leaves its array alone and returns a longer one, so scripts must assign the result, as
  // the async row does with order. The first row traces the three callback arguments: 1 * 10 +
  // index 0 + length 3 = 13. some and every stop at the deciding element, hence 2 calls for 3
  // elements. An object is not found even by itself, and a missing search value matches null.
  // map(parseInt) gives [1,2] because the index passed as radix is ignored.
  const Case cases[] = {
      {"return [1, 2, 3].map((x, i, a) => x * 10 + i + a.length)", "[13,24,35]"},
      {"return [1, 2, 3, 4].filter(x => x % 2 == 0)", "[2,4]"},
      {"let s = 0; const r = [1, 2].forEach(x => { s += x }); return [r, s]", "[null,3]"},
      {"let seen = 0; const r = [1, 2, 3].some(x => { seen++; return x == 2 }); return [r, seen]", "[true,2]"},
      {"let seen = 0; const r = [1, 2, 3].every(x => { seen++; return x < 2 }); return [r, seen]", "[false,2]"},
      {"return [[].every(x => false), [].some(x => true), [].find(x => true), [5, 6].find(x => x > 5)]", "[true,false,null,6]"},
      {"return [[1, null, 'a', [2, 3]].join(), [1, 2].join('-'), [].join()]", "[\"1,,a,2,3\",\"1-2\",\"\"]"},
      {"return [[1, 2, 3].slice(-2), [1, 2, 3].slice('1'), [1, 2, 3].slice(0, '2')]", "[[2,3],[1,2,3],[1,2]]"},
      {"const o = {}; return [[1, o].indexOf(o), [[1]].includes([1]), [1, null].indexOf(), [1, null].includes(), ['1'].indexOf(1)]",
       "[-1,false,1,true,-1]"},
      {"const a = [1]; const b = a.push(2, 3); return [a, b]", "[[1],[1,2,3]]"},
      {"return [1].concat([2, [3]], 4, [])", "[1,2,[3],4]"},
      {"return [1].map(5)", "error: js: .map expects a function"},
      {"return [1].filter()", "error: js: .filter expects a function"},
      {"return [1].forEach('f')", "error: js: .forEach expects a function"},
      {"return [1].some(null)", "error: js: .some expects a function"},
      {"return [1].every({})", "error: js: .every expects a function"},
      {"return [].find(1)", "error: js: .find expects a function"},
      {"return [1, 2].map(x => { if (x == 2) { throw 'stop' } return x })", "error: stop"},
      {"return [1, 2].map(parseInt)", "[1,2]"},
      {"let order = []; const r = [1, 2, 3].map(async x => { order = order.push(x); return x }); return [r, order]",
       "[[1,2,3],[1,2,3]]"},
      {"return [].nope()", "error: js: property \"nope\" not found on object"},
  };
  testing::ExpectScripts(cases);
}

TEST(JsBuiltins, JsonAndMath) {
  // parse reads one value and ignores what follows it, and the last of two equal keys wins. Its
  // errors reach a catch without the "js:" prefix. stringify sorts keys at each level and writes
  // functions, undefined and NaN as null. round moves halves away from zero, so -2.5 becomes -3.
  // max and min read exactly the first two arguments, so max(1, 3, 99) is 3, and a single argument
  // is an error.
  const Case cases[] = {
      {"return JSON.parse('{\"a\": [1, 2.5, \"x\", true, null]} trailing')", "{\"a\":[1,2.5,\"x\",true,null]}"},
      {"return JSON.parse(5)", "5"},
      {"return JSON.parse('null') === undefined", "true"},
      {"return JSON.parse('{\"a\":1,\"a\":2}').a", "2"},
      {"try { JSON.parse('   ') } catch (e) { return e.startsWith('invalid JSON: ') && !e.startsWith('js:') }", "true"},
      {"try { JSON.parse(undefined) } catch (e) { return e.startsWith('invalid JSON: ') }", "true"},
      {"try { JSON.parse('[1e400]') } catch (e) { return e }", "\"invalid JSON: number overflow parsing '1e400'\""},
      {"JSON.parse()", "error: js: JSON.parse expects a string"},
      {"JSON.stringify()", "error: js: JSON.stringify expects a value"},
      {"return JSON.stringify({b: [1, {d: 1, c: 2}], a: 'x'})", "\"{\\\"a\\\":\\\"x\\\",\\\"b\\\":[1,{\\\"c\\\":2,\\\"d\\\":1}]}\""},
      {"return [JSON.stringify(undefined), JSON.stringify(x => x), JSON.stringify(Math), JSON.stringify(0 / 0)]",
       "[\"null\",\"null\",\"null\",\"null\"]"},
      {"return [JSON.stringify(1e21), JSON.stringify(0.5), JSON.stringify(3), JSON.stringify(1e-7)]",
       "[\"1e+21\",\"0.5\",\"3\",\"1e-07\"]"},
      {"return JSON.stringify('\\n\\t\"\\\\' + JSON.parse('\"\\\\u0001\\\\u007f\\\\u2028\"'))",
       "\"\\\"\\\\n\\\\t\\\\\\\"\\\\\\\\\\\\u0001\\\\u007f\\\\u2028\\\"\""},
      {"return JSON.stringify(JSON.parse('\"\\\\ud83d\\\\ude00 \\\\u00e9\"'))", "\"\\\"\xF0\x9F\x98\x80 \xC3\xA9\\\"\""},
      {"return JSON.nope", "error: js: JSON.nope is not supported"},
      {"return [Math.PI, typeof Math.PI]", "[3.141592653589793,\"number\"]"},
      {"return [Math.abs(-2), Math.ceil(1.2), Math.floor(-1.2), Math.sqrt(9), String(Math.sqrt(-1))]", "[2,2,-2,3,\"NaN\"]"},
      {"return [Math.round(2.5), Math.round(-2.5), Math.round(-0.4), Math.round('1.6')]", "[3,-3,0,2]"},
      {"return [Math.max(1, 3, 99), Math.min('4', 2), String(Math.max(1, Number('nan')))]", "[3,2,\"NaN\"]"},
      {"return [1 / Math.max(0, -0) > 0, String(Math.min(0, -0))]", "[false,\"0\"]"},
      {"Math.max(1)", "error: js: Math expects two number arguments"},
      {"Math.abs()", "error: js: Math expects a number argument"},
      {"return Math.E", "error: js: Math.E is not supported"},
  };
  testing::ExpectScripts(cases);
}

TEST(JsBuiltins, JsonWriterKeepsInvalidUtf8ValidJson) {
  // The literal is split because a hexadecimal escape would otherwise take the b as another digit.
  // 0xFF cannot occur in UTF-8, so it is replaced by the escape for U+FFFD and the text around it
  // is kept.
  EXPECT_EQ(*JSONStringify(Value::String("a\xFF" "b")), "\"a\\ufffdb\"");
  // 0xC3 opens a two-byte sequence, but 0x28 is a plain '(' and cannot continue it. Only the first
  // byte is replaced; swallowing both would lose a valid character.
  EXPECT_EQ(*JSONStringify(Value::String("\xC3\x28")), "\"\\ufffd(\"");
}

}  // namespace
}  // namespace harness::js
