/*
 * Runs one short script for each broad language area through RunScript and compares the text form
 * of the returned value, with a thrown error checked as a caught string.
 */
#include <gtest/gtest.h>

#include "run_script.h"

namespace harness::js {
namespace {

using testing::RunScript;

TEST(JsSmoke, Basics) {
  EXPECT_EQ(RunScript("return 1 + 2"), "3");
  EXPECT_EQ(RunScript("function fib(n) { if (n < 2) { return n } return fib(n-1) + fib(n-2) }\nreturn fib(15)"), "610");
  EXPECT_EQ(RunScript("const a = [3,1,2].map(x => x * 2).filter(x => x > 2); return a"), "[6,4]");
  // Object keys are written in sorted order, so b, given first, comes out after a.
  EXPECT_EQ(RunScript("return {b: 1, a: [true, null, 'x']}"), "{\"a\":[true,null,\"x\"],\"b\":1}");
  EXPECT_EQ(RunScript("const f = async (x) => x + 1; const p = f(1); return await p + await p"), "4");
  EXPECT_EQ(RunScript("try { null.x } catch (e) { return e }"), "\"js: cannot read \\\"x\\\" of null/undefined\"");
  EXPECT_EQ(RunScript("return `a${1+1}b${'c'}`"), "\"a2bc\"");
}

}  // namespace
}  // namespace harness::js
