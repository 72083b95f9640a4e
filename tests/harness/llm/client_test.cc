/*
 * Drives the chat client against a scripted local server and pins both directions: the exact path,
 * headers and body it sends, and the result or error text it makes of an answer. A test queues its
 * replies first, then makes its calls, then reads the requests the server recorded. Queued replies
 * are used up in order, so the order of the Push lines has to match the order of the Chat calls.
 * Error texts are told apart by their start: "api error" for an answer that reports a failure,
 * "decode response: " for a body that can't be read, "call api: " for a call that got no answer.
 */
#include "harness/llm/client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "fixtures/llm_server.h"
#include "testing/loopback.h"

namespace harness::llm {
namespace {

using quillo::base::Context;
using quillo::testing::FixtureJson;
using quillo::testing::JsonReply;
using quillo::testing::LlmServer;
using quillo::testing::WholeReply;

// The exact body checked in RequestFormatAndAddress is built from these two messages, so a change
// here must be made there too.
std::vector<Message> Hello() {
  return {Message{.role = "system", .content = "be brief"}, Message{.role = "user", .content = "hi"}};
}

TEST(ChatClient, RequestFormatAndAddress) {
  LlmServer server;
  for (int i = 0; i < 3; ++i) server.Push(WholeReply("hello"));
  // One trailing slash of the base address is dropped before the path is joined on. "" and "/"
  // therefore give the same path, while "//" keeps one slash and gives "/v1//chat/completions".
  for (std::string suffix : {"", "/", "//"}) {
    Client c(Config{"p", server.BaseUrl() + suffix, "", "m1"});
    auto r = c.Chat(Context::Background(), Hello(), {});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, "hello");
    EXPECT_EQ(r->finish_reason, "stop");
  }
  auto reqs = server.ChatRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[1].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[2].path, "/v1//chat/completions");
  // An empty key still sends the header, with nothing after the blank.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer ");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // Compared as text, so key order counts, and so does the absence of "tools" and "stream" when no
  // tools are given and the reply is asked for whole.
  EXPECT_EQ(reqs[0].body,
            R"({"model":"m1","messages":[{"role":"system","content":"be brief"},{"role":"user","content":"hi"}]})");
}

TEST(ChatClient, BodyKeysInOrder) {
  Client c(Config{"", "http://x", "k", "m"});
  Tool t{.name = "read", .description = "Read a file", .parameters = FixtureJson{{"type", "object"}}};
  c.SetCacheKey("ck");
  c.SetReasoningEffort("high");
  EXPECT_EQ(c.RequestBody({Message{.role = "user", .content = "<a&b>"}}, {t}, true, true),
            R"({"model":"m","messages":[{"role":"user","content":"\u003ca\u0026b\u003e"}],)"
            R"("tools":[{"type":"function","function":{"name":"read","description":"Read a file","parameters":{"type":"object"}}}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"prompt_cache_key":"ck","reasoning_effort":"high"})");
  EXPECT_EQ(c.ModelRef(), "m");
  // A non-empty first field is put before the model with a slash; when it is empty, as above, the
  // model stands alone.
  EXPECT_EQ(Client(Config{"prov", "", "", "gpt"}).ModelRef(), "prov/gpt");
}

TEST(ChatClient, Failures) {
  LlmServer server;
  // Well over the 2000 bytes that the error message keeps of a body, so the cut and its "..." both
  // show.
  std::string long_body(5000, 'e');
  quillo::testing::LlmReply unauthorized;
  unauthorized.status = 401;
  unauthorized.content_type = "text/plain";
  unauthorized.body = long_body;
  unauthorized.content_length = true;
  server.Push(unauthorized);
  // Status 200 and a usable "choices" list don't hide an "error" object: its message wins.
  server.Push(JsonReply(200, FixtureJson{{"error", {{"message", "quota exceeded"}}},
                                         {"choices", FixtureJson::array({{{"message", {{"role", "assistant"}}}}})}}));
  server.Push(JsonReply(200, FixtureJson{{"choices", FixtureJson::array()}}));
  // "content" is a list here where text is expected, so decoding fails, although the body is valid
  // JSON.
  server.Push(JsonReply(200, FixtureJson{{"choices", FixtureJson::array({{{"message", {{"role", "assistant"}, {"content", FixtureJson::array()}}}}})}}));
  Client c(Config{"", server.BaseUrl(), "sk-test", "m"});
  auto r = c.Chat(Context::Background(), Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api error 401: " + std::string(2000, 'e') + "...");
  r = c.Chat(Context::Background(), Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api error: quota exceeded");
  r = c.Chat(Context::Background(), Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "api returned no choices");
  r = c.Chat(Context::Background(), Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decode response: ")) << r.error().message();
  EXPECT_EQ(server.ChatRequests()[0].Header("authorization"), "Bearer sk-test");

  // With the server stopped there is no status or body to report, so the error comes from the call
  // itself.
  server.Stop();
  r = c.Chat(Context::Background(), Hello(), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("call api: ")) << r.error().message();
}

TEST(ChatClient, ExtractsToolCallsFromWholeReply) {
  LlmServer server;
  // The reply carries one call in its own field and one as markup in the text. The first keeps its
  // place and id, the second is appended after it, and its markup is cut from the content, which
  // leaves the blank before it.
  server.Push(WholeReply("Let me look. <tool_call>{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}</tool_call>", "stop",
                         {{"c1", "glob", "{\"pattern\":\"*\"}"}}));
  Client c(Config{"", server.BaseUrl(), "", "m"});
  auto r = c.Chat(Context::Background(), Hello(), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "Let me look. ");
  ASSERT_EQ(r->tool_calls.size(), 2u);
  EXPECT_EQ(r->tool_calls[0].id, "c1");
  EXPECT_EQ(r->tool_calls[1].Name(), "read");
  EXPECT_EQ(c.Stats().rounds, 0);  // whole completions are not counted
}

TEST(ModelsList, SortedIdsAndErrors) {
  LlmServer server;
  server.SetModels(JsonReply(200, FixtureJson{{"data", FixtureJson::array({{{"id", "b"}}, {{"id", "a"}}, {{"id", "b"}}})}}));
  Client c(Config{"", server.BaseUrl() + "/", "key", ""});
  auto ids = c.Models(Context::Background().WithTimeout(std::chrono::seconds(30)));
  ASSERT_TRUE(ids) << ids.error().message();
  // Sorted but not made unique: "b", "a", "b" comes back as "a", "b", "b".
  EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b", "b"}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/models");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer key");

  // A reply without "data" counts as an empty list, not as an error.
  server.SetModels(JsonReply(200, FixtureJson{{"object", "list"}}));
  ids = c.Models(Context::Background());
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->empty());

  server.SetModels(JsonReply(404, FixtureJson{{"error", "nope"}}));
  ids = c.Models(Context::Background());
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().message(), R"(api error 404: {"error":"nope"})");

  quillo::testing::LlmReply junk;
  junk.content_type = "application/json";
  junk.body = "not json";
  junk.content_length = true;
  server.SetModels(junk);
  ids = c.Models(Context::Background());
  ASSERT_FALSE(ids);
  EXPECT_TRUE(ids.error().message().starts_with("decode response: "));
}

TEST(ChatClient, ServerThatNeverAnswersEndsTheCallAtTheHeaderLimit) {
  // The default is far too long to wait for in a test, so it is checked here and then lowered to
  // 300 ms.
  EXPECT_EQ(Config{}.header_timeout, std::chrono::minutes(30));
  quillo::testing::LoopbackListener silent;  // takes the connection, never answers
  ASSERT_GT(silent.port(), 0);
  Config cfg{"", "http://127.0.0.1:" + std::to_string(silent.port()) + "/v1", "k", "m"};
  cfg.header_timeout = std::chrono::milliseconds(300);
  Client c(cfg);
  // Makes any pause between the attempts of ChatStream return at once.
  c.SetSleeper([](std::chrono::milliseconds) {});
  const std::string want = "call api: http: timeout awaiting response headers";
  auto t0 = std::chrono::steady_clock::now();
  auto whole = c.Chat(Context::Background(), Hello(), {});
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().message(), want);
  auto models = c.Models(Context::Background());
  ASSERT_FALSE(models);
  EXPECT_EQ(models.error().message(), want);
  // Bounds the two whole calls only; the streamed call is made after the clock is read.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  auto streamed = c.ChatStream(Context::Background(), Hello(), {}, {});
  ASSERT_FALSE(streamed);
  EXPECT_NE(streamed.error().message().find(want), std::string::npos) << streamed.error().message();
}

}  // namespace
}  // namespace harness::llm
