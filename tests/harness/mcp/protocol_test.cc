/*
 * Checks the JSON-RPC text the MCP client writes and reads, with no transport involved. Requests
 * are compared as exact strings, so member order counts too; responses pass through
 * DecodeResponse, and Outcome then turns an error member into a failed result.
 */
#include "harness/mcp/protocol.h"

#include <gtest/gtest.h>

namespace harness::mcp {
namespace {

namespace qb = quillo::base;

TEST(McpProtocolTest, RequestsAndNotificationsHaveTheirMembersOnly) {
  // Id 0 marks a notification and leaves the id out, and null parameters are left out as well. An
  // empty object is different: it is written as "params":{}.
  EXPECT_EQ(EncodeRequest(0, "notifications/initialized", qb::Json()),
            R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(EncodeRequest(7, "tools/list", qb::Json::object()), R"({"jsonrpc":"2.0","id":7,"method":"tools/list","params":{}})");
}

TEST(McpProtocolTest, ErrorTextsCarryCodeMessageAndData) {
  auto with_data = DecodeResponse(R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"nope","data":{"x":[1]}}})");
  ASSERT_TRUE(with_data);
  EXPECT_EQ(Outcome(std::move(*with_data)).error().message(), R"(mcp: jsonrpc error -32601: nope ({"x":[1]}))");
  // The "jsonrpc" member is missing here, and decoding accepts that. Without data, the message has
  // no trailing parentheses.
  auto without = DecodeResponse(R"({"id":3,"error":{"code":-32601,"message":"nope"}})");
  ASSERT_TRUE(without);
  EXPECT_EQ(Outcome(std::move(*without)).error().message(), "mcp: jsonrpc error -32601: nope");
}

// A null or absent id decodes as 0, while a string or a fraction is refused. A null result still
// counts as present, which sets it apart from a response with no result member at all.
TEST(McpProtocolTest, ResponsesDecodeByTheirId) {
  struct Case {
    const char* text;
    bool ok;
    std::int64_t id;
    bool has_result;
    std::string method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":5,"result":{"a":1}})", true, 5, true, ""},
      {R"({"jsonrpc":"2.0","id":null,"result":null})", true, 0, true, ""},
      {R"({"jsonrpc":"2.0","result":{}})", true, 0, true, ""},
      {R"({"jsonrpc":"2.0","id":2})", true, 2, false, ""},
      {R"({"jsonrpc":"2.0","id":9,"method":"ping"})", true, 9, false, "ping"},
      {R"({"jsonrpc":"2.0","id":"5","result":{}})", false, 0, false, ""},
      {R"({"jsonrpc":"2.0","id":1.5,"result":{}})", false, 0, false, ""},
      {"starting up...", false, 0, false, ""},
      {"[1,2]", false, 0, false, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeResponse(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << c.text;
    // A refused text holds no response, so the checks below must not dereference it.
    if (!c.ok) continue;
    EXPECT_EQ(r->id, c.id) << c.text;
    EXPECT_EQ(r->result.has_value(), c.has_result) << c.text;
    EXPECT_EQ(r->method, c.method) << c.text;
  }
}

TEST(McpProtocolTest, ToolsKeepSchemaAndAnnotationsAsSent) {
  auto j = qb::JsonParse(R"({"tools":[
      {"name":"a","description":"d","inputSchema":{"type":"object","properties":{"x":{"type":"string"}}},
       "annotations":{"title":"A","readOnlyHint":true,"destructiveHint":false}},
      {"name":"b"}],"nextCursor":"c2"})");
  ASSERT_TRUE(j);
  ListToolsResult page;
  ASSERT_TRUE(Decode(*j, page));
  ASSERT_EQ(page.tools.size(), 2u);
  EXPECT_EQ(page.next_cursor, "c2");
  EXPECT_EQ(page.tools[0].input_schema["properties"]["x"]["type"], "string");
  ASSERT_TRUE(page.tools[0].annotations);
  EXPECT_TRUE(page.tools[0].annotations->read_only_hint);
  EXPECT_EQ(page.tools[0].annotations->destructive_hint, false);
  // Tool "b" sends only its name: absent annotations stay empty and an absent schema stays null,
  // with no defaults filled in.
  EXPECT_FALSE(page.tools[1].annotations);
  EXPECT_TRUE(page.tools[1].input_schema.is_null());
}

TEST(McpProtocolTest, VersionsAcceptedFromServers) {
  for (const char* v : {"2024-11-05", "2025-03-26", "2025-06-18"}) EXPECT_TRUE(AcceptedServerVersion(v)) << v;
  // 2025-06-19 is one day after the newest accepted version and is refused, so being recent does
  // not make a version acceptable.
  for (const char* v : {"2024-10-07", "2025-06-19", "latest"}) EXPECT_FALSE(AcceptedServerVersion(v)) << v;
}

}  // namespace
}  // namespace harness::mcp
