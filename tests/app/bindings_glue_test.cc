// The generated glue, end to end through App's bindings: record codecs, argument checks,
// errors, and the method ids on both sides.
#include <gtest/gtest.h>

#include <set>

#include "app/api/product_services.h"
#include "app/api/test_services.h"
#include "app/echo_api.h"
#include "app/app.h"
#include "framework/method_id.h"

namespace quillo::app {
namespace {

using framework::MethodId;

// Binds the echo services once per test. Calls then take the route a page's call takes, by method
// id and JSON text. bindings_ is declared after app_, so it is destroyed first.
class GlueTest : public ::testing::Test {
 protected:
  GlueTest() : app_(EchoServices()) { EXPECT_TRUE(app_.Bind(bindings_)); }
  // Folds both outcomes into one string: the JSON result, or "!" and the error text. A bare "!" is
  // therefore an error with an empty message.
  std::string Call(const char* method, const char* args) {
    auto r = bindings_.Call(MethodId("EchoAPI", method), args);
    return r ? *r : "!" + r.error().message();
  }
  App app_;
  framework::Bindings bindings_;
};

TEST_F(GlueTest, RecordsRoundTripInFieldOrderWithOptionalMembersLeftOut) {
  // "ID" still fills id, the unknown key is ignored, and count comes back one higher. The size is
  // 2^53 - 1, the largest integer up to which a JavaScript number is exact, and must return
  // unrounded.
  EXPECT_EQ(Call("Describe", R"([{"ID":"x","count":1,"children":[{"name":"c","size":9007199254740991}],"unknown":1}])"),
            R"({"id":"x","count":2,"children":[{"name":"c","size":9007199254740991}],"byName":{},"parent":null,"createdAt":""})");
  // flag is given as false and is written, whereas above it was absent and left out. byName comes
  // back sorted by key, so "a" precedes "z".
  EXPECT_EQ(Call("Describe", R"([{"tags":["a"],"flag":false,"parent":{"name":"p"},"byName":{"z":{},"a":{"size":1}}}])"),
            R"({"id":"","count":1,"tags":["a"],"children":[],"byName":{"a":{"name":"","size":1},"z":{"name":"","size":0}},)"
            R"("parent":{"name":"p","size":0},"flag":false,"createdAt":""})");
  // A null argument decodes like an empty record.
  EXPECT_EQ(Call("Describe", "[null]"), R"({"id":"","count":1,"children":[],"byName":{},"parent":null,"createdAt":""})");
  EXPECT_EQ(Call("Nothing", "[]"), "[]");
  EXPECT_EQ(Call("List", "[2]"),
            R"([{"id":"item-0","count":0,"children":[],"byName":{},"parent":null,"createdAt":""},)"
            R"({"id":"item-1","count":1,"children":[],"byName":{},"parent":null,"createdAt":""}])");
}

TEST_F(GlueTest, BadArgumentsAndFailuresGiveClearTexts) {
  // Argument numbers in the texts start at 1 and element numbers at 0, so "element 1" below is the
  // second child.
  struct Case {
    const char* method;
    const char* args;
    const char* want;
  } cases[] = {
      {"Add", "[1, 2]", "3"},
      {"Add", "[1, \"2\"]", "!EchoAPI.Add: argument 2: want number, got string"},
      {"Add", "[1]", "!EchoAPI.Add: want 2 arguments, got 1"},
      {"Describe", R"([{"count":"x"}])", "!EchoAPI.Describe: argument 1: field \"count\": want number, got string"},
      {"Describe", R"([{"children":[{},{"size":1.5}]}])",
       "!EchoAPI.Describe: argument 1: field \"children\": element 1: field \"size\": want whole number, got 1.5"},
      {"Describe", "[[]]", "!EchoAPI.Describe: argument 1: want object, got list"},
      {"Echo", "[\"\\u003c\"]", "\"\\u003c\""},
      {"Fail", "[\"host key mismatch for \\\"h\\\"\"]", "!host key mismatch for \"h\""},
      {"Fail", "[\"\"]", "!"},
      {"Throw", "[]", "!internal error: boom"},
      {"Echo", "[\"a\"", "!EchoAPI.Echo: malformed arguments: "},
  };
  for (const auto& c : cases) {
    std::string got = Call(c.method, c.args);
    std::string want = c.want;
    // An expected text ending in ": " is compared as a prefix, since the JSON parser's own wording
    // follows it.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(want)) << c.method << " " << c.args << " → " << got;
    } else {
      EXPECT_EQ(got, want) << c.method << " " << c.args;
    }
  }
}

TEST(MethodIdsTest, GeneratedIdsMatchTheBackEndsAndAreUnique) {
  // One set spans both lists, so a clash between a product method and a test method is caught too.
  std::set<std::uint32_t> seen;
  auto check = [&](std::string_view service, std::string_view method, std::uint32_t id) {
    EXPECT_EQ(id, MethodId(service, method)) << service << "." << method;
    EXPECT_TRUE(seen.insert(id).second) << "duplicate id for " << service << "." << method;
  };
  for (const auto& m : ProductServicesMethodIds()) check(m.service, m.method, m.id);
  for (const auto& m : TestServicesMethodIds()) check(m.service, m.method, m.id);
  // An empty list would let the loop above pass without checking anything.
  EXPECT_FALSE(TestServicesMethodIds().empty());

  // Binding the product's services and the tests' into one table refuses no id.
  std::vector<ServiceEntry> all = ProductServices();
  for (auto& e : EchoServices()) all.push_back(std::move(e));
  App app(std::move(all));
  framework::Bindings b;
  EXPECT_TRUE(app.Bind(b));
  // A method that has a generated id but is not bound, or the reverse, makes the two counts
  // differ.
  EXPECT_EQ(b.Ids().size(), seen.size());
}

}  // namespace
}  // namespace quillo::app
