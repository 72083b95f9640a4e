// The grammar's edge cases: parse errors by their texts, and shapes through the values
// the trees evaluate to.
#include "harness/js/parser.h"

#include <gtest/gtest.h>

#include "run_script.h"

namespace harness::js {
namespace {

using testing::RunScript;

using testing::Case;

// Only parses, so names need not be defined, and reports the number of top-level statements:
// "a\nb" gives "ok 2".
std::string ParseOutcome(std::string_view src) {
  auto p = Parse(src);
  if (!p) return "error: " + p.error().message();
  return "ok " + std::to_string((*p)->stmts.size());
}

TEST(JsParser, ErrorsNameTheConstructAndLine) {
  const Case cases[] = {
      {"", "ok 0"},
      {"// only a comment\n/* and another */", "ok 0"},
      {"a\nb", "ok 2"},
      {"return", "error: js: line 1: unexpected token \"\""},
      {"function f() {};", "error: js: line 1: unexpected token \";\""},
      {"{ };", "error: js: line 1: unexpected token \";\""},
      {";", "error: js: line 1: unexpected token \";\""},
      {"if (x) y = 1", "error: js: line 1: expected \"{\", got \"y\""},
      {"a.b = 1", "error: js: line 1: assignment target must be an identifier"},
      {"a[0] = 1", "error: js: line 1: assignment target must be an identifier"},
      {"a + b = c", "error: js: line 1: unexpected token \"=\""},
      {"for (x of xs) {}", "error: js: line 1: expected \";\", got \"of\""},
      {"for (const k in obj) {}", "error: js: line 1: expected \";\", got \"in\""},
      {"try {}", "error: js: line 1: try requires catch or finally"},
      {"try {} catch {}", "ok 1"},
      {"try {} finally {}", "ok 1"},
      {"a?.[0]", "error: js: line 1: unexpected token \"]\""},
      {"let of = 1", "error: js: line 1: expected identifier in declaration, got \"of\""},
      {"f(...a)", "error: js: line 1: unexpected token \".\""},
      {"[1,,2]", "error: js: line 1: unexpected token \",\""},
      {"x = {a}", "error: js: line 1: expected \":\", got \"}\""},
      {"x = (a, b)", "error: js: line 1: expected \")\", got \",\""},
      {"[1 2 3]", "ok 1"},
      {"x = `${{}}`", "error: js: line 1: template expression must be an expression"},
      {"x = `${{a: 1}}`", "error: js: line 1: unexpected token \":\""},
      {"let", "error: js: line 1: expected identifier in declaration, got \"\""},
      {"x = function", "error: js: line 1: expected \"(\", got \"\""},
      {"a.", "error: js: line 1: property name expected after '.', got \"\""},
      {"function f(a,", "error: js: line 1: parameter name expected, got \"\""},
      {"a?.", "ok 1"},
      {"function () {}", "error: js: line 1: function name expected"},
      {"(function () { return 1 })()", "ok 1"},
      {"async function f() {}", "error: js: line 1: unexpected 'async'"},
      {"x = function g() {}", "error: js: line 1: expected \"(\", got \"g\""},
      {"a & b", "error: js: line 1: unexpected token \"&\""},
      {"x = /re/", "error: js: line 1: unexpected token \"/\""},
      {"x = 1 + if", "error: js: line 1: unexpected keyword \"if\""},
      {"f(1, 2", "error: js: line 1: unterminated call arguments"},
      {"[1, 2", "error: js: line 1: unterminated array literal"},
      {"x = {a: 1", "error: js: line 1: unterminated object literal"},
      {"x = {1: 2}", "error: js: line 1: object key expected, got \"1\""},
      {"{ a", "error: js: line 1: unexpected end of input in block"},
      {"++1", "error: js: line 1: ++/-- expects an identifier"},
      {"a.b\n++\nc", "error: js: line 3: ++ expects an identifier"},
      {"try {} catch (1) {}", "error: js: line 1: catch variable expected"},
      {"for (let 1; ;) {}", "error: js: line 1: expected identifier, got \"1\""},
      {"let x = 1\nlet\n2", "error: js: line 3: expected identifier in declaration, got \"2\""},
      {"x = `a${b`", "error: js: line 1: unterminated template literal"},
      {"x = `${b`}` + 1\ny", "error: js: line 1: unterminated template literal"},
      {"x = `${1 +}`", "error: js: line 1: unexpected token \"\""},
  };
  // The source is added to the failure message because many rows expect nearly the same text.
  for (const Case& c : cases) EXPECT_EQ(ParseOutcome(c.src), c.want) << c.src;
}

TEST(JsParser, PrecedenceAndGroupingShowInValues) {
  // A line feed does not end an expression, so "(21)" on its own line calls the f above it, yet it
  // does end a bare return, which then gives null. The word new adds nothing to the call after it.
  // An empty template hole reads as undefined, and a hole with two statements takes the first.
  const Case cases[] = {
      {"return 2 ** 3 ** 2", "64"},
      {"return 2 * 3 ** 2", "36"},
      {"return -2 ** 2", "4"},
      {"let a = 0, b = 1; return a ?? b || 5", "0"},
      {"let a, b = 0; return a ?? b || 5", "5"},
      {"return true ? 1 : false ? 2 : 3", "1"},
      {"return false ? 1 : false ? 2 : 3", "3"},
      {"let x, y; x = y = 3; return [x, y]", "[3,3]"},
      {"let i = 1; let a = i++; let b = ++i; return [a, b, i]", "[2,3,3]"},
      {"let f = (x) => x * 2\nlet r = f\n(21)\nreturn r", "42"},
      {"let n = 1\nn\n++\nn\nreturn n", "2"},
      {"function f() { return\n42 }\nreturn f()", "null"},
      {"function f() { return }\nreturn f()", "null"},
      {"let f = (a b) => a + b\nreturn f(1 2)", "3"},
      {"return [1 2 3].length", "3"},
      {"let o = {if: 1, new: 2, catch: 3}; return o.if + o.new + o.catch", "6"},
      {"function Date() { return 7 }\nreturn new Date()", "7"},
      {"let f = null; return f?.(1)", "error: js: value is not a function"},
      {"return `a${}b${'x'; 'y'}c`", "\"aundefinedbxc\""},
      {"let g = async x => x + 1; return await g(1)", "2"},
      {"let h = async (a, b) => { return a * b }; return await h(6, 7)", "42"},
      {"for (const i = 0; i < 3; i++) { }\nreturn 'accepted'", "\"accepted\""},
      {"let x = `${`in${1}ner`}`; return x", "\"in1ner\""},
  };
  testing::ExpectScripts(cases);
}

// The parser must refuse deep input itself, since unbounded recursion would exhaust the native
// stack and kill the process. The limit covers every way to grow the tree.
TEST(JsParser, NestingIsBoundedWithAClearError) {
  std::string deep_parens(100000, '(');
  EXPECT_EQ(ParseOutcome(deep_parens), "error: js: line 1: nesting too deep (limit 500)");
  std::string deep_blocks;
  for (int i = 0; i < 100000; ++i) deep_blocks += "{";
  EXPECT_EQ(ParseOutcome(deep_blocks), "error: js: line 1: nesting too deep (limit 500)");
  // The sum has no brackets, but each + puts the tree so far under a new node, so a long chain
  // counts as nesting too.
  std::string long_sum = "x = 1";
  for (int i = 0; i < 100000; ++i) long_sum += " + 1";
  EXPECT_EQ(ParseOutcome(long_sum), "error: js: line 1: nesting too deep (limit 500)");
  std::string deep_template = "x = 1";
  // Each round wraps the previous text in one more template, so the depth lies in expressions that
  // are themselves parsed from template text. Only the first 30 characters of the error are
  // compared, up to the word "too".
  for (int i = 0; i < 2000; ++i) deep_template = "`${" + deep_template + "}`";
  EXPECT_EQ(ParseOutcome("y = " + deep_template).substr(0, 30), "error: js: line 1: nesting too");
  std::string unary(100000, '!');
  EXPECT_EQ(ParseOutcome(unary + "1"), "error: js: line 1: nesting too deep (limit 500)");
  // Within the bound everything parses and runs.
  std::string fine = "return " + std::string(200, '(') + "1" + std::string(200, ')');
  // 200 parentheses stay under the limit of 500, and running the script shows that the evaluator
  // copes with what the parser lets through.
  EXPECT_EQ(RunScript(fine), "1");
}

}  // namespace
}  // namespace harness::js
