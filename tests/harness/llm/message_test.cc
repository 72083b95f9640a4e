/*
 * Pins the JSON form of a message in both directions, and the short forms used to display messages
 * and arguments. Writing has two layouts: a message with plain text keeps the order of its fields,
 * while one with content parts has its keys sorted at each level. Reading accepts less than
 * writing produces, since a list of parts is refused as content. The display helpers cut by
 * characters, so a limit never splits one.
 */
#include "harness/llm/message.h"

#include <gtest/gtest.h>

namespace harness::llm {
namespace {

using quillo::base::JsonCompact;
using quillo::base::JsonParse;

TEST(MessageWire, KeysAndOmissions) {
  struct Case {
    const char* what;
    Message msg;
    const char* want;
  };
  // Text and parts are both set on purpose: the parts win and the text is dropped.
  Message with_parts{.role = "user", .content = "not sent", .content_parts = {TextPart("hi")}};
  Message calls{.role = "assistant",
                .tool_calls = {ToolCall{.id = "", .type = "function", .function = {"read", "{\"path\":\"a\"}"}}}};
  Message tool{.role = "tool", .content = "out", .tool_call_id = "c1", .name = "read"};
  // The image data is given already in base64 and goes unchanged into the data address behind its
  // type.
  Message parts_and_calls{.role = "assistant",
                          .content_parts = {TextPart("t"), ImagePart("image/png", "QUJD")},
                          .tool_calls = {ToolCall{.id = "x", .type = "function", .function = {"f", "{}"}}},
                          .name = "n"};
  Message reasoning{.role = "assistant", .content = "a", .reasoning = "hidden", .finish_reason = "length"};
  // The same call is written as id, type, function in the second case and as function, id, type in
  // the fourth, because the parts there switch the whole message to sorted keys.
  std::vector<Case> cases = {
      {"parts replace text, keys sorted", with_parts, R"({"content":[{"type":"text","text":"hi"}],"role":"user"})"},
      {"no content key for empty text; empty id kept", calls,
       R"({"role":"assistant","tool_calls":[{"id":"","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}}]})"},
      {"tool result in field order", tool, R"({"role":"tool","content":"out","tool_call_id":"c1","name":"read"})"},
      {"nested tool-call keys sorted with parts", parts_and_calls,
       R"({"content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}],"name":"n","role":"assistant","tool_calls":[{"function":{"arguments":"{}","name":"f"},"id":"x","type":"function"}]})"},
      {"reasoning and finish reason never written", reasoning, R"({"role":"assistant","content":"a"})"},
  };
  for (const auto& c : cases) {
    auto got = MarshalJson(c.msg);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
}

TEST(MessageWire, ReadsOnlyWireKeysAndRefusesNonTextContent) {
  // A null content reads as empty text, and "reasoning_content" is ignored here even though it is
  // present.
  auto j = JsonParse(R"({"role":"assistant","content":null,"reasoning_content":"r",
      "tool_calls":[{"id":"c","type":"function","function":{"name":"bash","arguments":"{}"}}]})");
  ASSERT_TRUE(j);
  auto m = ReadWireMessage(*j);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->role, "assistant");
  EXPECT_EQ(m->content, "");
  EXPECT_EQ(m->reasoning, "");
  ASSERT_EQ(m->tool_calls.size(), 1u);
  EXPECT_EQ(m->tool_calls[0].Name(), "bash");

  auto list = JsonParse(R"({"role":"assistant","content":[{"type":"text","text":"x"}]})");
  ASSERT_TRUE(list);
  EXPECT_FALSE(ReadWireMessage(*list));
}

TEST(MessageString, ContentOrPartCount) {
  EXPECT_EQ((Message{.role = "user", .content = "hello"}.String()), "hello");
  EXPECT_EQ((Message{.role = "user", .content_parts = {TextPart("a"), TextPart("b")}}.String()), "<user parts=2>");
}

TEST(DisplayHelpers, CompactArgsAndFirstLine) {
  std::string long_args(150, 'x');
  // Blanks are trimmed at both ends, but the one inside the object stays.
  EXPECT_EQ(CompactArgs("  {\"a\": 1}  \n", 100), "{\"a\": 1}");
  EXPECT_EQ(CompactArgs(long_args, 100), std::string(100, 'x') + "...");
  // The limit counts characters, not bytes: of three characters with three bytes each, two remain
  // whole.
  EXPECT_EQ(CompactArgs("\u4e2d\u6587\u5b57", 2), "\u4e2d\u6587...");

  struct Case {
    const char* text;
    long limit;
    const char* want;
  };
  // Lines of nothing but blanks are skipped, and the first real line is trimmed. A limit of 0
  // means no cut, and a text exactly at its limit gets no ellipsis.
  Case cases[] = {
      {"\n  \n   hello world\nnext", 5, "hello\u2026"},
      {"\n \n\t\n", 10, ""},
      {"first line that is long\r\nsecond", 0, "first line that is long"},
      {"exactly5", 8, "exactly5"},
      {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d", 3, "\u4e00\u4e8c\u4e09\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstLine(c.text, c.limit), c.want) << c.text;
}

}  // namespace
}  // namespace harness::llm
