// The same scripts run by this interpreter and by Node.js, on the part of the language
// where both mean the same: every console.log line must agree. Cases are grouped by
// feature; objects are written with their keys in sorted order, since Node keeps
// insertion order where this language sorts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/context.h"
#include "base/process.h"
#include "run_script.h"
#include "testing/servers.h"

namespace harness::js {
namespace {

// The name is also used as the file name of the script given to Node, so it must be valid in a
// path.
struct Group {
  std::string name;
  std::vector<std::string> cases;
};

// A new case must mean the same in both languages, and only its console.log lines are compared.
// Known differences are stepped around: padEnd(4, 'xyz') on 'a' needs exactly one whole pad, round
// gets -2.6 and not -2.5, and the typeof null and String(null) rows accept either answer. Results
// of array methods are reassigned instead of relying on changes in place.
const std::vector<Group>& Groups() {
  static const std::vector<Group> groups = {
      {"arithmetic",
       {"console.log(JSON.stringify([1 + 2 * 3, (1 + 2) * 3, 7 - 10, 2 ** 10, 17 % 5, -17 % 5, 1.5 * 4, 10 / 4]))",
        "console.log(JSON.stringify([0.1 + 0.2, 1 / 3, 123.456 * 1000, 2 ** 0.5, 1e10 + 1, -0.001]))",
        "console.log(JSON.stringify([1 < 2, 2 <= 2, 3 > 4, 'a' < 'b', 'B' < 'a', '10' < '9', 1 == 1, 1 === 1, 1 !== 2]))",
        "console.log(JSON.stringify(['a' + 1, 1 + 'a', 'x' + true, 1 + 2 + '3', '1' + 2 + 3, 'n' + 1.25]))",
        "console.log(JSON.stringify([+'42', +'  7 ', +true, -(3), ~7, ~-1, !0, !'x', !!'']))",
        "let i = 5; i += 2; i -= 1; i *= 3; i /= 2; console.log(i); let j = 1; j++; ++j; j--; console.log(j)",
        "console.log(JSON.stringify([null ?? 1, 0 ?? 1, '' || 'd', 0 && 1, 1 && 2, 'a' || 'b', undefined ?? null ?? 3]))",
        "console.log(JSON.stringify([true ? 1 : 2, false ? 1 : 0 ? 2 : 3, 1 == '1', null == undefined, '1' == true]))",
        "console.log(typeof 1, typeof 'a', typeof true, typeof undefined, typeof null === 'undefined' || typeof null === 'object', typeof (x => x), typeof {}, typeof [])"}},
      {"strings",
       {"const s = '  Hello, World  '; console.log(JSON.stringify([s.trim(), s.toUpperCase(), s.toLowerCase(), s.length]))",
        "const s = 'abcdef'; console.log(JSON.stringify([s.slice(1), s.slice(-2), s.slice(1, 4), s.slice(4, 1), s.slice(0, -1), s[2], s[10]]))",
        "const s = 'a,b,,c'; console.log(JSON.stringify([s.split(','), s.split(''), s.split('x'), ''.split(','), s.split(',,')]))",
        "const s = 'banana'; console.log(JSON.stringify([s.indexOf('an'), s.indexOf('x'), s.includes('nan'), s.startsWith('ba'), s.endsWith('na'), s.indexOf('')]))",
        "const s = 'a-b-c'; console.log(JSON.stringify([s.replace('-', '+'), s.replaceAll('-', '+'), s.replace('x', 'y'), 'aaaa'.replaceAll('aa', 'b')]))",
        "console.log(JSON.stringify(['ab'.repeat(3), 'x'.repeat(0), '5'.padEnd(3, '0'), 'abc'.padEnd(2, '.'), 'a'.padEnd(4, 'xyz'), 'a'.padEnd(3)]))",
        "console.log(JSON.stringify(['caf\xC3\xA9'.toUpperCase(), '\xC3\x89" "COLE'.toLowerCase(), 'caf\xC3\xA9'.length, 'caf\xC3\xA9'.slice(2), 'caf\xC3\xA9'[3]]))",
        "let out = ''; for (const c of 'h\xC3\xA9llo') { out += '[' + c + ']' } console.log(out)",
        "const n = 3; const s = `n=${n}, twice=${n * 2}, ${'nested ' + `${n}!`}, ${[1, 2]}`; console.log(s)",
        "console.log(`multi\nline ${1 + 1}`, 'tab\\there', \"dq 'single'\", 'sq \"double\"')",
        "console.log(String(12), String(true), String(null) === 'null' || String(null) === 'undefined', String([1, [2, 3]]), String(0.5))"}},
      {"arrays",
       {"const a = [3, 1, 4, 1, 5, 9, 2, 6]; console.log(JSON.stringify([a.map(x => x * 2), a.filter(x => x > 3), a.length]))",
        "const a = [1, 2, 3]; console.log(JSON.stringify([a.some(x => x > 2), a.every(x => x > 0), a.find(x => x > 1), a.find(x => x > 5) === undefined]))",
        "const a = ['x', 'y', 'z']; console.log(JSON.stringify([a.join(), a.join('-'), a.join(''), a.indexOf('y'), a.indexOf('q'), a.includes('z')]))",
        "const a = [1, 2, 3, 4, 5]; console.log(JSON.stringify([a.slice(1, 3), a.slice(-2), a.slice(3, 1), a.concat([6, 7], 8, [[9]])]))",
        "const a = [10, 20, 30]; let s = ''; a.forEach((x, i, arr) => { s += `${i}:${x}/${arr.length};` }); console.log(s)",
        "let total = 0; for (const x of [1, 2, 3, 4]) { total += x } console.log(total, [1, 2].map((x, i) => x + i).join('|'))",
        "console.log(JSON.stringify([[], [[]], [1, [2, [3, [4]]]], Array(1, 2, 3)]))",
        "const m = [[1, 2], [3, 4]]; console.log(JSON.stringify(m.map(r => r.map(x => x * x))), m[1][0], m.length)"}},
      {"control",
       {"let n = 0; while (n < 10) { n += 3 } console.log(n)",
        "let s = ''; for (let i = 0; i < 10; i++) { if (i % 2 == 0) { continue } if (i > 7) { break } s += i } console.log(s)",
        "function fact(n) { if (n <= 1) { return 1 } return n * fact(n - 1) } console.log(fact(10), fact(1))",
        "function fib(n) { return n < 2 ? n : fib(n - 1) + fib(n - 2) } console.log(fib(20))",
        "function counter() { let c = 0; return () => { c += 1; return c } } const next = counter(); next(); next(); console.log(next())",
        "const add = (a) => (b) => a + b; console.log(add(2)(3), ((x, y) => x * y)(4, 5))",
        "try { throw 'boom' } catch (e) { console.log('caught', e) } finally { console.log('finally') }",
        "function f() { try { return 'try' } finally { console.log('cleanup') } } console.log(f())",
        "function g() { try { throw 'x' } catch (e) { return 'from catch ' + e } } console.log(g())",
        "let r = 'none'; if (1 > 2) { r = 'a' } else if (2 > 1) { r = 'b' } else { r = 'c' } console.log(r)",
        "const o = {inner: {value: 5}}; let u; console.log(o?.inner?.value, u?.x === undefined, o.inner.value)",
        "const f = function (x) { return x + 1 }; console.log(f(1), (function () { return 'iife' })())"}},
      {"json_math",
       {"const o = JSON.parse('{\"a\": [1, 2, {\"b\": null}], \"c\": \"d\", \"e\": 1.5, \"f\": true}'); console.log(JSON.stringify(o))",
        "console.log(JSON.stringify({a: 'x\\ny\\t\"q\"\\\\', b: [true, false], c: 0.001, d: -12}))",
        "console.log(JSON.stringify(JSON.parse('\"\\\\u0001\\\\u001f\"')), JSON.stringify(''), JSON.stringify([]), JSON.stringify({}))",
        "const t = JSON.stringify({a: {b: {c: [1, 2, 3]}}}); console.log(t, JSON.stringify(JSON.parse(t)) === t)",
        "console.log(JSON.parse('\"\\\\u00e9\"'), JSON.parse(' 42 '), JSON.parse('[1,\"2\"]')[1])",
        "console.log(Math.abs(-3.5), Math.ceil(4.1), Math.floor(-4.1), Math.round(2.5), Math.round(2.4), Math.sqrt(16))",
        "console.log(Math.max(3, 7), Math.min(3, 7), Math.PI, Math.round(-2.6), Math.floor(Math.PI * 100) / 100)",
        "console.log(Number('3.25'), parseInt('42px'), parseFloat('2.5'), isNaN('abc'), isNaN('12'), Boolean(''), Boolean('x'))"}},
      {"async",
       {"const f = async (x) => x * 2; const v = await f(21); console.log(v)",
        "const slow = async (x) => { let s = 0; for (let i = 0; i < 1000; i++) { s += i } return s + x }; const a = slow(1); const b = slow(2); console.log(await a, await b)",
        "const f = async () => { throw 'async failure' }; try { await f() } catch (e) { console.log('caught', e) }",
        "const f = async (x) => x + 1; const rs = [f(1), f(2), f(3)]; let out = []; for (const r of rs) { out = out.concat([await r]) } console.log(JSON.stringify(out))",
        "const g = async (x) => `<${x}>`; console.log(await g('tag'), typeof g)"}},
  };
  return groups;
}

// No case may print this text as a line of its own, since RunNode would take it for the start of
// the next case and the counts would no longer match.
const std::string kMarker = "@@case";

// Node's console.log lines per case, split at the markers.
std::vector<std::vector<std::string>> RunNode(const std::string& node, const Group& group) {
  // The process id keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("qjs-diff-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The .mjs suffix makes Node load the file as a module, which the await at the top level of the
  // generated loop requires.
  auto path = dir / (group.name + ".mjs");
  {
    // The stream lives in its own block so that it is flushed and closed before Node opens the
    // file.
    std::ofstream f(path);
    f << "const cases = [\n";
    // Each case becomes the body of its own async function. This lets it use await, and lets many
    // cases declare the same const s without a clash. A throw inside one is printed as an
    // "@@error" line, so the cases after it still run.
    for (const std::string& c : group.cases) f << "  async () => {\n" << c << "\n},\n";
    f << "];\nfor (const fn of cases) {\n  console.log('" << kMarker << "');\n"
      << "  try { await fn(); } catch (e) { console.log('@@error ' + e); }\n}\n";
  }
  quillo::base::SpawnOptions spawn;
  spawn.argv = {node, path.string()};
  auto out = quillo::base::RunProcess(quillo::base::Context::Background(), spawn);
  // The directory goes before the result is looked at, so a failed run leaves nothing behind
  // either.
  std::filesystem::remove_all(dir);
  // EXPECT records the failure and carries on, because the ASSERT macros cannot be used in a
  // function that returns a value. The explicit return below therefore guards the access to out,
  // and the empty list then fails the size check in the caller.
  EXPECT_TRUE(out) << (out ? "" : out.error().message());
  std::vector<std::vector<std::string>> per_case;
  if (!out) return per_case;
  EXPECT_EQ(out->exit.code, 0) << out->err;
  // The view points into out->out, which lives until the function returns; each line is copied out
  // of it.
  std::string_view rest = out->out;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // For "@@case\n6\n" the first pass takes "@@case" and leaves "6\n", the second takes "6" and
    // leaves nothing. A last line without a newline is taken whole, since substr accepts npos as a
    // length. Empty lines are kept because a script may log one.
    std::string line(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (line == kMarker) {
      per_case.emplace_back();
    } else if (!per_case.empty()) {
      // Lines ahead of the first marker belong to no case and are dropped.
      per_case.back().push_back(line);
    }
  }
  return per_case;
}

TEST(JsDifferential, SameOutputAsNodeOnTheSharedSubset) {
  auto node = quillo::base::LookPath("node");
  if (!node) {
    // A missing Node fails the test under CI, where a skip could go unnoticed, and only skips it
    // elsewhere. FAIL() returns from the test, so the skip is not reached after it.
    if (quillo::testing::UnderCI()) FAIL() << "node is not installed";
    GTEST_SKIP() << "node is not installed";
  }
  for (const Group& group : Groups()) {
    auto want = RunNode(*node, group);
    // This must stop the test and not just record a failure, because want[i] below relies on equal
    // sizes. A syntax error in one case prevents Node from running the whole file, so it shows up
    // here as zero cases for the group.
    ASSERT_EQ(want.size(), group.cases.size()) << group.name;
    for (std::size_t i = 0; i < group.cases.size(); ++i) {
      std::vector<std::string> got;
      // The returned text is used only to detect an error; what the script logged goes into got.
      std::string outcome = testing::RunScript(group.cases[i], &got);
      // Multi-line console.log output arrives as one line here and as several from Node.
      std::vector<std::string> got_lines;
      for (const std::string& line : got) {
        std::size_t from = 0;
        for (;;) {
          std::size_t nl = line.find('\n', from);
          // When no newline is left, nl - from is still a huge length, and substr cuts it to the
          // end of the line.
          got_lines.push_back(line.substr(from, nl - from));
          if (nl == std::string::npos) break;
          from = nl + 1;
        }
      }
      // Both checks record a failure without stopping, so one run reports every differing case in
      // the group, with its index to find it by.
      EXPECT_FALSE(outcome.starts_with("error: ")) << group.name << " #" << i << ": " << outcome;
      EXPECT_EQ(got_lines, want[i]) << group.name << " #" << i << ": " << group.cases[i];
    }
  }
}

}  // namespace
}  // namespace harness::js
