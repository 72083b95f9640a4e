// The evaluator's rules: completion values, loops and signals, try/catch/finally,
// calls, member access, indexing, async arrows and futures, host functions, and the
// bounded recursion.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "harness/js/env.h"
#include "run_script.h"

namespace harness::js {
namespace {

using testing::Outcome;
using testing::RunScript;

using testing::Case;

// A row's want is the script's completion value as JSON, so undefined and a missing argument both
// show as null: f(1) with two parameters gives [1,null]. In the row that adds up i, continue still
// runs the i++ step, so s is 0 + 1 + 3 + 4 = 8. A break or continue inside a plain function passes
// through the call and acts on the caller's loop: with break, n stops at 1, and with continue, n++
// is skipped each time and n stays 0. With no loop around it, the signal comes out as an error.
TEST(JsEval, StatementsLoopsAndSignals) {
  // Functions are not hoisted, so a call above the declaration fails. The ?. operator guards only
  // its own access: u?.x gives undefined, and the call in u?.x() then fails on that undefined. A
  // fractional index is cut down, so 1.9 reads element 1, while -1 and 9 lie outside and give
  // undefined. Strings are indexed by character and not by byte, which is why index 1 of the
  // two-character string yields both bytes of its accented letter.
  const Case cases[] = {
      {"let a = 1, b = 2", "2"},
      {"1; 2; 'last'", "\"last\""},
      {"if (false) { 1 }", "null"},
      {"if (true) { 'then' } else { 'else' }", "\"then\""},
      {"if (false) { 1 } else if (true) { 2 } else { 3 }", "2"},
      {"let i = 0; while (true) { i++; if (i > 4) { break } } return i", "5"},
      {"let s = 0; for (let i = 0; i < 5; i++) { if (i == 2) { continue } s += i } return s", "8"},
      {"let s = 0; for (const x of [1, 2, 3]) { if (x == 3) { break } s += x } return s", "3"},
      {"function f() { break } let n = 0; for (const x of [1, 2]) { n++; f() } return n", "1"},
      {"function f() { continue } let n = 0; for (const x of [1, 2, 3]) { f(); n++ } return n", "0"},
      {"break", "error: break"},
      {"continue", "error: continue"},
      {"return 1; 2", "1"},
      {"f(); function f() { return 1 }", "error: js: f is not defined"},
      {"function f(a, b) { return [a, b] } return f(1)", "[1,null]"},
      {"function f(a) { return a } return f(1, 2, 3)", "1"},
      {"function f() { } return f()", "null"},
      {"const f = function (x) { return x * 2 }; return f(4)", "8"},
      {"const o = {f: x => x + 1}; return o.f(1)", "2"},
      {"const o = {n: 1}; return o.missing()", "error: js: missing is not a function (on object)"},
      {"const o = {n: 1}; return o.n()", "error: js: n is not a function (on object)"},
      {"return (1)()", "error: js: value of type number is not callable"},
      {"let u; return u?.x", "null"},
      {"let u; return u.x", "error: js: cannot read \"x\" of null/undefined"},
      {"let u; return u?.x()", "error: js: value of type undefined is not callable"},
      {"return 'abc'?.length", "3"},
      {"return 'abc'?.trim", "null"},
      {"return 'abc'.trim", "error: js: property \"trim\" not found on string"},
      {"return 'abc'.nope()", "error: js: property \"nope\" not found on string"},
      {"return (5).x", "error: js: property \"x\" not found on number"},
      {"return (5)?.x", "null"},
      {"return ['a', 'b'][1] + 'h\xC3\xA9'[1] + 'xyz'[9]", "\"b\xC3\xA9undefined\""},
      {"return [[1, 2][1.9], {'1': 'one'}[1], 'abc'[-1]]", "[2,\"one\",null]"},
      {"return [1]['0']", "error: js: array index must be a number"},
      {"return 'a'['0']", "error: js: string index must be a number"},
      {"let u; return u[0]", "error: js: cannot index null/undefined"},
      {"return (5)[0]", "error: js: cannot index number"},
      {"return typeof nowhere", "error: js: nowhere is not defined"},
      {"return [typeof null, typeof undefined]", "[\"undefined\",\"undefined\"]"},
      {"return console.nope", "error: js: property \"nope\" not found on object"},
      {"return [1, 2].length + {length: 5}.length", "7"},
      {"return {a: 1, a: 2}.a", "2"},
      {"let JSON = 5; return JSON", "5"},
  };
  // The helper takes the row count from the array type and uses a non-fatal check, so one failing
  // row does not hide the rows after it.
  testing::ExpectScripts(cases);
}

// A caught value arrives as text, so a thrown object reads "[object]", and the catch block also
// sees that text under the name message. The finally block runs before the function hands back its
// result: f() yields 1, and log, read after it in the same array, already holds 'fin'. A return
// inside finally replaces the pending one, giving 2 instead of 1, whereas an empty finally lets a
// pending error, return or break go on unchanged.
TEST(JsEval, TryCatchFinally) {
  const Case cases[] = {
      {"try { throw {a: 1} } catch (e) { return e }", "\"[object]\""},
      {"try { nope } catch (e) { return [e, message] }", "[\"js: nope is not defined\",\"js: nope is not defined\"]"},
      {"try { throw 'x' } catch { return 'caught' }", "\"caught\""},
      {"try { throw 'x' } catch {}", "null"},
      {"try { 1 } finally { }", "1"},
      {"let log = []; function f() { try { return 1 } finally { log = log.push('fin') } } return [f(), log]",
       "[1,[\"fin\"]]"},
      {"function f() { try { return 1 } finally { return 2 } } return f()", "2"},
      {"function f() { try { throw 'a' } catch (e) { throw 'b' } finally { } } try { f() } catch (e) { return e }",
       "\"b\""},
      {"try { throw 'a' } finally { }", "error: a"},
      {"for (const x of [1, 2]) { try { break } finally { } } return 'out'", "\"out\""},
      {"try { JSON.parse('{') } catch (e) { return e.startsWith('invalid JSON: ') }", "true"},
      {"throw 42", "error: 42"},
  };
  testing::ExpectScripts(cases);
}

// A future left as the last expression stays a future, but return waits for it, and so do template
// text, an includes argument and the results of map. A future can be awaited repeatedly: two
// awaits of p both give 7, and two awaits of a failed one throw both times, so n reaches 2. A
// break that ends an async body does not surface as an error at the await, and the script still
// reaches its return.
TEST(JsEval, AsyncArrowsRunOnTheirOwnTasks) {
  const Case cases[] = {
      {"const f = async () => 1; f()", "null"},  // the future itself, written as null
      {"const f = async () => 1; return f()", "1"},
      {"const f = async (x) => { return x * 2 }; const a = f(1); const b = f(2); return [await a, await b]", "[2,4]"},
      {"const f = async () => { throw 'bad' }; try { await f() } catch (e) { return e }", "\"bad\""},
      {"const f = async () => { throw 'bad' }; const p = f(); let n = 0; try { await p } catch (e) { n++ } "
       "try { await p } catch (e) { n++ } return n",
       "2"},
      {"const f = async () => 7; const p = f(); return [await p, await p, `${p}`]", "[7,7,\"7\"]"},
      {"const f = async () => 'b'; return 'abc'.includes(f())", "true"},
      {"const f = async (x) => x; return [1, 2].map(async x => x * 10)", "[10,20]"},
      {"return await 5", "5"},
      {"const f = async () => { break }; for (const x of [1, 2]) { await f() } return 'after'", "\"after\""},
  };
  testing::ExpectScripts(cases);
}

TEST(JsEval, TwoAsyncCallsRunAtTheSameTime) {
  // Each body waits until both have started: this finishes only if they overlap.
  std::atomic<int> started{0};
  // The lambda below captures the counter by reference. The counter is declared before the
  // interpreter, so it is destroyed after it and outlives the calls that use it.
  HostMap host;
  host["arrive"] = [&](Interp&, const std::vector<Value>&) -> Result<Value> {
    started++;
    // The deadline turns a lack of overlap into a failed check instead of a hang. If the calls ran
    // one after the other, the first would give up after ten seconds with 1 and the second would
    // return 2 at once, so the result would be [1,2].
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (started.load() < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return Value::Number(started.load());
  };
  auto in = Interp::New(std::move(host));
  EXPECT_EQ(Outcome(in->RunEval("const f = async () => arrive(); const a = f(); const b = f(); return [await a, await b]")),
            "[2,2]");
}

TEST(JsEval, HostFunctionsAreFoundByNameAndMayReturnFutures) {
  HostMap host;
  host["twice"] = [](Interp&, const std::vector<Value>& args) -> Result<Value> {
    // The argument is copied into x and captured by value, because the future's body may run after
    // the call has returned and the args reference is no longer valid.
    Value x = Arg(args, 0);
    return NewFutureResult([x]() -> Result<Value> { return Value::Number(ToNumber(x) * 2); });
  };
  host["fail"] = [](Interp&, const std::vector<Value>&) -> Result<Value> { return std::unexpected(Error("host says no")); };
  host["name"] = [](Interp&, const std::vector<Value>&) -> Result<Value> { return Value::String("unused"); };
  auto in = Interp::New(std::move(host));
  in->Global()->Declare("args", Value::Array({Value::Number(4)}));
  EXPECT_EQ(Outcome(in->RunEval("return await twice(args[0])")), "8");
  // Without an explicit await the outcome is still the number, because return waits for a host's
  // future just as it does for one from an async arrow.
  EXPECT_EQ(Outcome(in->RunEval("return twice(1)")), "2");
  EXPECT_EQ(Outcome(in->RunEval("try { fail() } catch (e) { return e }")), "\"host says no\"");
  EXPECT_EQ(Outcome(in->RunEval("fail()")), "error: host says no");
  EXPECT_EQ(Outcome(in->RunEval("let name = 3; return name")), "3");  // a script binding hides the host
  // Globals of an earlier run stay.
  EXPECT_EQ(Outcome(in->RunEval("return name + 1")), "4");
  // A function value outlives the run that made it and can be called from C++. The result is
  // asserted first because the next lines dereference it.
  auto fn = in->RunEval("(x) => x + 1");
  ASSERT_TRUE(fn);
  EXPECT_EQ(Outcome(in->CallValue(*fn, {Value::Number(1)})), "2");
  EXPECT_EQ(Outcome(in->CallValue(Value::Number(1), {})), "error: js: value is not a function");
  auto slow = in->RunEval("async (x) => x * 3");
  ASSERT_TRUE(slow);
  // CallValue waits for an async arrow: the outcome is 6, where an unresolved future would have
  // been written as null.
  EXPECT_EQ(Outcome(in->CallValue(*slow, {Value::Number(2)})), "6");
}

// Plain recursion is stopped by call depth, and async recursion by the number of calls running at
// once, since each call starts the next before it has finished. Recursion through a map callback
// counts towards the same depth, and a script can catch that error like any other. The last check
// keeps the limit from being set too low: d(500) needs 501 nested calls.
TEST(JsEval, RecursionEndsWithARunErrorNotACrash) {
  EXPECT_EQ(RunScript("function f(n) { return f(n + 1) } return f(0)"), "error: js: maximum call stack size exceeded");
  EXPECT_EQ(RunScript("const f = async (n) => f(n + 1); return await f(0)"),
            "error: js: too many async calls running at once (limit 512)");
  EXPECT_EQ(RunScript("function f(n) { return [1].map(x => f(n + 1)) } try { f(0) } catch (e) { return e }"),
            "\"js: maximum call stack size exceeded\"");
  // Deep but bounded recursion works.
  EXPECT_EQ(RunScript("function d(n) { if (n == 0) { return 0 } return 1 + d(n - 1) } return d(500)"), "500");
}

}  // namespace
}  // namespace harness::js
