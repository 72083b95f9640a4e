/*
 * Pins how JSON is written, parsed and read by field. Writing is compared byte for byte, covering
 * key order, indentation, escapes and number forms. Parsing must return an error value instead of
 * throwing, and it replaces broken text inside strings instead of refusing the document. The field
 * tests build on the parser: JsonField finds a member by name, and JsonGet reads it into a typed
 * variable that must keep its old value when the read fails or the member is absent.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace quillo::base {
namespace {

// Two orders meet here: fields of the record stay as inserted, while counts arrives already sorted
// by std::map. That sort is by byte, so Alpha (A is 0x41) comes before beta. Empty lists and
// objects stay on one line even when indented.
TEST(JsonWriteTest, RecordKeepsFieldOrderAndMapKeysSort) {
  std::map<std::string, int> counts{{"zeta", 1}, {"Alpha", 2}, {"beta", 3}};
  Json rec;
  rec["name"] = "web";
  rec["id"] = 7;
  rec["counts"] = counts;
  rec["tags"] = Json::array();
  rec["extra"] = Json::object();
  rec["ok"] = true;
  rec["none"] = nullptr;
  EXPECT_EQ(JsonCompact(rec),
            R"({"name":"web","id":7,"counts":{"Alpha":2,"beta":3,"zeta":1},"tags":[],"extra":{},"ok":true,"none":null})");
  EXPECT_EQ(JsonIndent(rec),
            "{\n"
            "  \"name\": \"web\",\n"
            "  \"id\": 7,\n"
            "  \"counts\": {\n"
            "    \"Alpha\": 2,\n"
            "    \"beta\": 3,\n"
            "    \"zeta\": 1\n"
            "  },\n"
            "  \"tags\": [],\n"
            "  \"extra\": {},\n"
            "  \"ok\": true,\n"
            "  \"none\": null\n"
            "}");
}

TEST(JsonWriteTest, IndentUnitAndNestedLists) {
  // The unit is repeated once per nesting level: "a" is at level one, the list items at level two,
  // and true at level three, so it gets three spaces.
  Json v = {{"a", Json::array({1, Json::array({true}), Json::object({{"k", "v"}})})}};
  EXPECT_EQ(JsonIndent(v, " "),
            "{\n"
            " \"a\": [\n"
            "  1,\n"
            "  [\n"
            "   true\n"
            "  ],\n"
            "  {\n"
            "   \"k\": \"v\"\n"
            "  }\n"
            " ]\n"
            "}");
  EXPECT_EQ(JsonIndent(Json::array()), "[]");
  EXPECT_EQ(JsonIndent(Json("x")), "\"x\"");
}

TEST(JsonWriteTest, StringEscapes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash /", R"("back\\slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")"},
      {"héllo 世界 😀", "\"héllo 世界 😀\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},             // a character cut in half: one per byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},   // encoded surrogate
      {"\xc0\x80", R"("\ufffd\ufffd")"},             // overlong
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonCompact(Json(c.in)), c.want) << c.in;
  }
  // Keys are escaped the same way, and never throw on bad bytes.
  Json obj;
  obj["<k\xff>"] = 1;
  EXPECT_EQ(JsonCompact(obj), R"({"\u003ck\ufffd\u003e":1})");
}

// Doubles switch from plain digits to an exponent between 1e20 and 1e21, and at the small end
// between 0.000001 and 1e-7. A whole double such as 100.0 loses its fraction, negative zero keeps
// its sign, and infinity becomes null because JSON has no form for it.
TEST(JsonWriteTest, Numbers) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json(0), "0"},
      {Json(-42), "-42"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(100.0), "100"},
      {Json(0.5), "0.5"},
      {Json(0.1), "0.1"},
      {Json(3.14), "3.14"},
      {Json(-0.0), "-0"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e21), "1e+21"},
      {Json(1.5e300), "1.5e+300"},
      {Json(0.000001), "0.000001"},
      {Json(1e-7), "1e-7"},
      {Json(1.25e-10), "1.25e-10"},
      {Json(5e-324), "5e-324"},
      {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
      {Json(123456789.125), "123456789.125"},
      {Json(std::numeric_limits<double>::infinity()), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JsonCompact(c.in), c.want);
  }
}

TEST(JsonParseTest, ParsesAndRoundTrips) {
  // The keys are deliberately out of alphabetical order: b must still precede a after the round
  // trip, so parsing keeps document order.
  auto v = JsonParse(" \n{\"b\":[1,2.5,\"x\"],\"a\":{\"z\":null}}\t ");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(JsonCompact(*v), R"({"b":[1,2.5,"x"],"a":{"z":null}})");
}

TEST(JsonParseTest, InvalidUtf8InStringsBecomesReplacement) {
  // The two invalid bytes yield two replacement characters of three bytes, ef bf bd, so the parsed
  // string is longer than the input.
  auto v = JsonParse("{\"s\":\"a\xff\xfe" "b\"}");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ((*v)["s"].get<std::string>(), "a\xef\xbf\xbd\xef\xbf\xbd" "b");
}

TEST(JsonParseTest, LoneSurrogateEscapesBecomeReplacementAndNothingElseIsLost) {
  struct Case {
    const char* what;
    const char* in;
    const char* want;  // the value of "s"
  };
  const Case cases[] = {
      {"pair", R"({"s":"a\ud83d\ude00b"})", "a\U0001F600b"},
      {"lone high, rest kept", R"({"s":"smile \ud83d"})", "smile \uFFFD"},
      {"lone low, rest kept", R"({"s":"\ude00 done"})", "\uFFFD done"},
      {"high then high then low", R"({"s":"\uD83D\uD83D\uDE00"})", "\uFFFD\U0001F600"},
      {"high then a letter escape", R"({"s":"\ud83d\u0041"})", "\uFFFDA"},
      {"low then high", R"({"s":"\udc00\ud800x"})", "\uFFFD\uFFFDx"},
      {"an escaped backslash before u is text", R"({"s":"\\ud800"})", "\\ud800"},
      {"a quote escape does not end the string", R"({"s":"\"\ud800\""})", "\"\uFFFD\""},
      {"in a key too", R"({"s":"k","\ud800":1})", "k"},
  };
  for (const auto& c : cases) {
    auto v = JsonParse(c.in);
    ASSERT_TRUE(v) << c.what << ": " << v.error().message();
    EXPECT_EQ((*v)["s"].get<std::string>(), c.want) << c.what;
  }
  auto key = JsonParse(R"({"\ud800":1})");
  ASSERT_TRUE(key);
  EXPECT_EQ(key->begin().key(), "\uFFFD");
  // Outside strings an escape is still a syntax error, and a short escape stays one.
  EXPECT_FALSE(JsonParse(R"([\ud800])"));
  EXPECT_FALSE(JsonParse(R"({"s":"\ud8"})"));
}

TEST(JsonParseTest, ErrorsNeverThrowAndStayShort) {
  // Besides broken syntax, the rows hold empty input, text after a complete value, and 1e999,
  // which is valid grammar but exceeds the range of a double.
  const char* bad[] = {"", "{", "{\"a\":}", "[1,]", "{} x", "nul", "{\"a\":1e999}", "'x'", "\xff"};
  for (const char* text : bad) {
    auto v = JsonParse(text);
    ASSERT_FALSE(v) << text;
    EXPECT_TRUE(v.error().message().starts_with("json: ")) << v.error().message();
    EXPECT_EQ(v.error().message().find("last read"), std::string::npos) << v.error().message();
  }
  // The syntax error comes right after the password, so a message that quoted the input near the
  // error would reveal it.
  auto secret = JsonParse("{\"password\":\"hunter2\" oops}");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().message().find("hunter2"), std::string::npos) << secret.error().message();
}

TEST(JsonParseTest, RefusesExcessiveNesting) {
  // Without a depth limit, input like this could exhaust the stack of a recursive parser. The
  // accepted depth of 500 below keeps the limit from being set too low for real documents.
  std::string deep(20000, '[');
  deep += std::string(20000, ']');
  auto v = JsonParse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "json: nesting too deep");
  std::string ok(500, '[');
  ok += std::string(500, ']');
  EXPECT_TRUE(JsonParse(ok));
}

TEST(JsonFieldTest, ExactFirstThenCaseInsensitive) {
  // Port and port differ by case alone, so an exact match must win over the earlier member, and
  // PORT, which matches neither exactly, falls to the first in document order.
  auto v = JsonParse(R"({"Port":1,"port":2,"HOST":"h"})");
  ASSERT_TRUE(v);
  ASSERT_NE(JsonField(*v, "port"), nullptr);
  EXPECT_EQ(*JsonField(*v, "port"), 2);
  EXPECT_EQ(*JsonField(*v, "Port"), 1);
  EXPECT_EQ(*JsonField(*v, "PORT"), 1);  // no exact match: first folded one
  EXPECT_EQ(*JsonField(*v, "host"), "h");
  EXPECT_EQ(JsonField(*v, "hostname"), nullptr);
  // Asking a list or a string for a field gives a null pointer, so callers need no type check
  // first.
  EXPECT_EQ(JsonField(Json::array({1}), "port"), nullptr);
  EXPECT_EQ(JsonField(Json("port"), "port"), nullptr);
}

TEST(JsonGetTest, TypedReads) {
  // The value of big is 2^53 + 1, which a double cannot hold, so reading it back intact shows that
  // integers do not pass through floating point. Name and Port are requested in lower case, so
  // typed reads ignore case as well.
  auto v = JsonParse(R"({"Name":"srv","on":true,"Port":2222,"big":9007199254740993,"ratio":0.25,"n":3,"nil":null,"extra":[1]})");
  ASSERT_TRUE(v);
  std::string name;
  bool on = false;
  int port = 0;
  std::int64_t big = 0;
  double ratio = 0, n = 0;
  ASSERT_TRUE(JsonGet(*v, "name", name));
  ASSERT_TRUE(JsonGet(*v, "on", on));
  ASSERT_TRUE(JsonGet(*v, "port", port));
  ASSERT_TRUE(JsonGet(*v, "big", big));
  ASSERT_TRUE(JsonGet(*v, "ratio", ratio));
  ASSERT_TRUE(JsonGet(*v, "n", n));  // an integer reads as a double
  EXPECT_EQ(name, "srv");
  EXPECT_TRUE(on);
  EXPECT_EQ(port, 2222);
  EXPECT_EQ(big, 9007199254740993);
  EXPECT_EQ(ratio, 0.25);
  EXPECT_EQ(n, 3.0);

  // Absent and null leave the target alone.
  std::string keep = "old";
  int keep_int = 5;
  ASSERT_TRUE(JsonGet(*v, "missing", keep));
  ASSERT_TRUE(JsonGet(*v, "nil", keep));
  ASSERT_TRUE(JsonGet(*v, "nil", keep_int));
  EXPECT_EQ(keep, "old");
  EXPECT_EQ(keep_int, 5);
}

TEST(JsonGetTest, ErrorsNameTheFieldAndLeaveTargetAlone) {
  auto v = JsonParse(
      R"({"port":"22","frac":1.5,"whole_float":2.0,"exp":1e3,"huge":3000000000,"neg":-3000000000,)"
      R"("u64":18446744073709551615,"name":5,"on":"yes","d":"x"})");
  ASSERT_TRUE(v);
  // The 9 is a marker: it must still be there after the failed reads. 3000000000 is above the int
  // maximum of 2147483647, so it is refused here and accepted by the int64 read further down. 2.0
  // and 1e3 are refused although their values are whole, because they are written as floating
  // point.
  int i = 9;
  std::int64_t i64 = 9;
  struct Case {
    const char* key;
    std::string want;
  } int_cases[] = {
      {"port", "json: field \"port\": want number, got string"},
      {"frac", "json: field \"frac\": want whole number, got 1.5"},
      {"whole_float", "json: field \"whole_float\": want whole number, got 2"},
      {"exp", "json: field \"exp\": want whole number, got 1000"},
      {"huge", "json: field \"huge\": 3000000000 out of range"},
      {"neg", "json: field \"neg\": -3000000000 out of range"},
  };
  for (const auto& c : int_cases) {
    auto st = JsonGet(*v, c.key, i);
    ASSERT_FALSE(st) << c.key;
    EXPECT_EQ(st.error().message(), c.want);
  }
  EXPECT_EQ(i, 9);
  ASSERT_TRUE(JsonGet(*v, "huge", i64));
  EXPECT_EQ(i64, 3000000000);
  auto u = JsonGet(*v, "u64", i64);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "json: field \"u64\": 18446744073709551615 out of range");
  ASSERT_FALSE(JsonGet(*v, "frac", i64));
  // Still the value from the successful read of huge, so neither the out of range u64 nor the
  // fractional number touched the target.
  EXPECT_EQ(i64, 3000000000);

  std::string s;
  bool b = false;
  double d = 0;
  EXPECT_EQ(JsonGet(*v, "name", s).error().message(), "json: field \"name\": want string, got number");
  EXPECT_EQ(JsonGet(*v, "on", b).error().message(), "json: field \"on\": want boolean, got string");
  EXPECT_EQ(JsonGet(*v, "d", d).error().message(), "json: field \"d\": want number, got string");
}

TEST(ValidUtf8Test, ReplacesEachInvalidByte) {
  EXPECT_EQ(ValidUtf8("ok é 世 😀"), "ok é 世 😀");
  // The input is a three-byte character missing its last byte. Both leftover bytes are replaced
  // separately, so three bytes grow to seven; callers cannot assume that the length is kept.
  EXPECT_EQ(ValidUtf8("a\xe4\xb8"), "a\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(ValidUtf8("\x80z"), "\xef\xbf\xbdz");
  EXPECT_EQ(ValidUtf8(""), "");
}

}  // namespace
}  // namespace quillo::base
