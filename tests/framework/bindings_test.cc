/*
 * Calls bound methods by numeric id with argument text and checks the result text or the error
 * that comes back. Sample registers three methods that cover the ways a call can end: a value, a
 * returned error and a thrown exception. The table then adds the failures found before a handler
 * runs, such as an unknown id, malformed text or a wrong argument count.
 */
#include "framework/bindings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/method_id.h"

namespace quillo::framework {
namespace {

using base::Json;

Bindings Sample() {
  Bindings b;
  EXPECT_TRUE(b.Add({"TestAPI", "Sum", 2, [](const Json& args) -> base::Result<Json> {
                       // Both start at 0 and are filled by DecodeArg, whose error is returned as
                       // it is; the texts count arguments from 1, so index 1 is reported as
                       // "argument 2".
                       int a = 0, c = 0;
                       if (auto st = DecodeArg(args, 0, a, "TestAPI.Sum"); !st) return std::unexpected(st.error());
                       if (auto st = DecodeArg(args, 1, c, "TestAPI.Sum"); !st) return std::unexpected(st.error());
                       return Json(a + c);
                     }}));
  EXPECT_TRUE(b.Add({"TestAPI", "Refuse", 0, [](const Json&) -> base::Result<Json> {
                       return base::Fail("connection not found: \"x\"");
                     }}));
  EXPECT_TRUE(b.Add({"TestAPI", "Explode", 0, [](const Json&) -> base::Result<Json> {
                       // Thrown on purpose: Call must turn it into an "internal error: " result
                       // and not let it reach the caller.
                       throw std::runtime_error("boom");
                     }}));
  return b;
}

TEST(BindingsTest, CallsAndErrors) {
  Bindings b = Sample();
  const auto sum = MethodId("TestAPI", "Sum");
  struct Case {
    std::uint32_t id;
    const char* args;
    const char* want;  // result text, or "!" + error text
  } cases[] = {
      {sum, "[2, 3]", "5"},
      {sum, " [2,3] ", "5"},
      {sum, "[2]", "!TestAPI.Sum: want 2 arguments, got 1"},
      {sum, "[1,2,3]", "!TestAPI.Sum: want 2 arguments, got 3"},
      {sum, "[1,\"2\"]", "!TestAPI.Sum: argument 2: want number, got string"},
      {sum, "[1.5,2]", "!TestAPI.Sum: argument 1: want whole number, got 1.5"},
      {sum, "{\"a\":1}", "!TestAPI.Sum: arguments: want list, got object"},
      {sum, "[1,", "!TestAPI.Sum: malformed arguments: "},
      {MethodId("TestAPI", "Refuse"), "[]", "!connection not found: \"x\""},
      {MethodId("TestAPI", "Refuse"), "null", "!connection not found: \"x\""},
      {MethodId("TestAPI", "Explode"), "[]", "!internal error: boom"},
      {12345, "[]", "!unknown method id 12345"},
  };
  for (const auto& c : cases) {
    auto r = b.Call(c.id, c.args);
    std::string got = r ? *r : "!" + r.error().message();
    std::string want = c.want;
    // A wanted text that ends in ": " is only a prefix, because the parser's own wording follows
    // it.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << c.args << " → " << got;
    } else {
      EXPECT_EQ(got, want) << c.args;
    }
  }
}

// The id comes from the type and method names alone, so a different argument count does not make a
// second Sum distinct.
TEST(BindingsTest, RefusesASecondMethodWithTheSameId) {
  Bindings b = Sample();
  auto st = b.Add({"TestAPI", "Sum", 0, [](const Json&) -> base::Result<Json> { return Json(); }});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("already taken by TestAPI.Sum"), std::string::npos);
  // The refused Add leaves the three methods of Sample in place.
  EXPECT_EQ(b.Ids().size(), 3u);
}

}  // namespace
}  // namespace quillo::framework
