/*
 * Checks JSON values against a small set of schema keywords, screens schemas without a value, and
 * digs a fitting object out of free text. The first two are compared by their exact error texts,
 * in which a path such as a property name or item index leads to the failing spot. Extraction
 * builds on validation: a candidate counts only if it fits the schema.
 */
#include "harness/js/schema.h"

#include <gtest/gtest.h>

namespace harness::js {
namespace {

// The parse result is dereferenced unchecked, so the text passed in must be valid JSON.
Json J(std::string_view text) { return *quillo::base::JsonParse(text); }

std::string Check(std::string_view value, std::string_view schema) {
  auto s = ValidateSchema(J(value), J(schema));
  return s ? "ok" : s.error().message();
}

struct SchemaCase {
  std::string value, schema, want;
};

// A whole number counts as an integer however it is written, so 3.0 passes, but 1e19 lies above
// the signed 64-bit maximum of about 9.22e18 and does not. A listed property that is absent is
// checked as null, whereas required asks only for presence, so a null value satisfies it. In
// oneOf, 5 fits both number and integer and fails with 2 matches, and an entry that is not a
// schema object is not counted. const compares by value: 1 equals 1.0, and key order does not
// matter.
TEST(JsSchema, ValidationTable) {
  const SchemaCase cases[] = {
      {"{\"a\":1}", "{}", "ok"},
      {"3", "{\"type\":\"integer\"}", "ok"},
      {"3.0", "{\"type\":\"integer\"}", "ok"},
      {"3.5", "{\"type\":\"integer\"}", "expected integer, got number"},
      {"1e19", "{\"type\":\"integer\"}", "expected integer, got number"},
      {"\"x\"", "{\"type\":\"number\"}", "expected number, got string"},
      {"null", "{\"type\":[\"string\",\"null\"]}", "ok"},
      {"1", "{\"type\":\"decimal\"}", "unsupported schema type \"decimal\""},
      {"{}", "{\"properties\":{\"name\":{\"type\":\"string\"}}}", "property \"name\": expected string, got null"},
      {"{\"name\":null}", "{\"required\":[\"name\"]}", "ok"},
      {"{}", "{\"required\":[\"name\"]}", "missing required property \"name\""},
      {"[]", "{\"required\":[]}", "required requires an object value"},
      {"[]", "{\"properties\":{}}", "properties requires an object value"},
      {"{\"a\":1,\"b\":2}", "{\"properties\":{\"a\":{}},\"additionalProperties\":false}", "additional property \"b\" is not allowed"},
      {"{\"a\":1}", "{\"additionalProperties\":false}", "additional property \"a\" is not allowed"},
      {"{\"a\":1}", "{\"additionalProperties\":true}", "ok"},
      {"5", "{\"oneOf\":[{\"type\":\"number\"},{\"type\":\"integer\"}]}", "value matches 2 oneOf branches (need exactly 1)"},
      {"5", "{\"oneOf\":[{\"type\":\"number\"},{\"type\":\"string\"}, 7]}", "ok"},
      {"1", "{\"const\":1.0}", "ok"},
      {"\"1\"", "{\"const\":1}", "value does not equal const"},
      {"null", "{\"const\":null}", "ok"},
      {"{\"b\":2,\"a\":1}", "{\"const\":{\"a\":1,\"b\":2}}", "ok"},
      {"2", "{\"enum\":[]}", "value not in enum"},
      {"2", "{\"enum\":[1,2]}", "ok"},
      {"2", "{\"enum\":\"nope\"}", "ok"},
      {"{\"xs\":[\"a\",1]}", "{\"properties\":{\"xs\":{\"items\":{\"type\":\"string\"}}}}",
       "property \"xs\": item 1: expected string, got number"},
      {"{}", "{\"items\":{}}", "items requires an array value"},
      {"1", "{\"pattern\":\"x\"}", "schema key \"pattern\" is not allowed (only type/properties/required/additionalProperties/items/enum/const/oneOf)"},
      {"1", "{\"description\":\"ignored\"}", "ok"},
  };
  for (const SchemaCase& c : cases) EXPECT_EQ(Check(c.value, c.schema), c.want) << c.value << " / " << c.schema;
}

// The whole schema is walked without a value, so a bad keyword is found even where no data would
// reach it. The message names the property on the way down, but items and oneOf add nothing to
// that path.
TEST(JsSchema, CheckRefusesUnsupportedKeywordsAnywhere) {
  EXPECT_TRUE(CheckSchema(J("{\"type\":\"object\",\"properties\":{\"a\":{\"type\":\"array\",\"items\":{\"enum\":[1]}}}}")));
  auto nested = CheckSchema(J("{\"properties\":{\"a\":{\"items\":{\"minimum\":1}}}}"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(),
            "property \"a\": schema key \"minimum\" is not allowed (only "
            "type/properties/required/additionalProperties/items/enum/const/oneOf)");
  auto in_branch = CheckSchema(J("{\"oneOf\":[{\"type\":\"float\"}]}"));
  ASSERT_FALSE(in_branch);
  EXPECT_EQ(in_branch.error().message(), "unsupported schema type \"float\"");
  // 100 nested items schemas use only supported keywords, so it is their depth that gets them
  // refused.
  std::string deep = "{}";
  for (int i = 0; i < 100; ++i) deep = "{\"items\":" + deep + "}";
  EXPECT_FALSE(CheckSchema(J(deep)));
}

// A candidate that does not fit does not end the search: with two fenced blocks, the first has a
// number for ok and the second is returned. Braces and escaped quotes inside strings do not affect
// where an object ends.
TEST(JsSchema, ExtractFindsTheFirstFittingObject) {
  Json schema = J("{\"required\":[\"ok\"],\"properties\":{\"ok\":{\"type\":\"boolean\"}}}");
  auto find = [&](std::string_view text) {
    auto v = ExtractJSONForSchema(text, schema);
    return v ? v->dump() : "none";
  };
  EXPECT_EQ(find("  {\"ok\": true}  "), "{\"ok\":true}");
  EXPECT_EQ(find("Here:\n```json\n{\"ok\": false}\n```\nDone."), "{\"ok\":false}");
  EXPECT_EQ(find("Result {\"ok\": true, \"note\": \"a } and \\\" inside\"} end"),
            "{\"ok\":true,\"note\":\"a } and \\\" inside\"}");
  EXPECT_EQ(find("```json\n{\"ok\": 1}\n```\n```\n{\"ok\": true, \"n\": 2}\n```"), "{\"ok\":true,\"n\":2}");
  EXPECT_EQ(find("no object here"), "none");
  EXPECT_EQ(find("{\"ok\": 1}"), "none");
  EXPECT_EQ(find("[{\"ok\": true}]"), "{\"ok\":true}");  // found by the balanced scan inside
  auto any = ExtractJSONForSchema("{\"x\": 1}", J("{}"));
  ASSERT_TRUE(any);
  // Even the empty schema, which accepts every value, yields nothing for an array of numbers,
  // since only an object is returned. The row after it makes sure that a long run of open braces
  // ends without a result.
  EXPECT_FALSE(ExtractJSONForSchema("[1, 2]", J("{}")));
  EXPECT_FALSE(ExtractJSONForSchema(std::string(100000, '{'), J("{}")));
  // Counting starts at the first brace and goes 1, 2, 1 without returning to 0, so there is no
  // balanced piece and the result is empty.
  EXPECT_EQ(BalancedJSON("a {b {c} d"), "");
  // Pieces are trimmed and lose the json label. Text after the closing fence is a piece as well,
  // but the x before the first fence is not.
  EXPECT_EQ(JsonFencePieces("x ``` json {\"a\":1} ``` {\"b\":2}"), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}));
}

}  // namespace
}  // namespace harness::js
