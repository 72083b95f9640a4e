/*
 * Runs streamed chat calls against a scripted server and checks three views of the same call: the
 * pieces handed to the hooks, the finished message or error, and the requests the server saw.
 * Replies are built from single events, and the server can split, delay, hang or reset them to
 * reach the places where parsing and retrying are delicate. Retries go through a sleeper that the
 * tests replace, so pauses are recorded instead of waited for. The retry rule behind many of the
 * checks is that a failed connection is tried again only while nothing has been output.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixtures/llm_server.h"
#include "harness/llm/client.h"

namespace harness::llm {
namespace {

using quillo::base::Context;
using quillo::testing::FixtureJson;
using quillo::testing::HangReply;
using quillo::testing::LlmReply;
using quillo::testing::LlmServer;
using quillo::testing::StreamReply;
namespace sse = quillo::testing::sse;

std::vector<Message> Ask() { return {Message{.role = "user", .content = "go"}}; }

// Collects what the hooks receive, to be compared with the finished message. The hooks point back
// to this object, so it has to outlive the call that uses them.
struct Seen {
  std::string content;
  std::string reasoning;
  int content_calls = 0;
  std::vector<std::tuple<int, std::string, std::string, std::string>> args;
  StreamHooks Hooks() {
    return StreamHooks{
        .content = [this](std::string_view s) { content += s; ++content_calls; },
        .reasoning = [this](std::string_view s) { reasoning += s; },
        .tool_args = [this](int i, const std::string& id, const std::string& name, std::string_view frag) {
          args.emplace_back(i, id, name, std::string(frag));
        }};
  }
};

// Stands in for real sleeping and keeps the requested pauses in order. The sleeper refers to this
// object, which must therefore live as long as calls may use it.
struct NoSleep {
  std::vector<std::chrono::milliseconds> pauses;
  Sleeper Get() {
    return [this](std::chrono::milliseconds d) { pauses.push_back(d); };
  }
};

TEST(ChatStreamTest, SplitWritesCrlfCommentsReasoningAndUsage) {
  // Both reasoning key names feed the same field, giving "think more". The comment, the event line
  // and the data that isn't JSON are passed over without ending the stream, and content after the
  // end mark is dropped.
  std::vector<std::string> events = {": keep-alive comment\n\n",
                                     "event: message\n" + sse::Reasoning("think ", "reasoning_content"),
                                     sse::Reasoning("more", "reasoning"),
                                     sse::Content("H\u00e9llo "),
                                     "data: {not json}\n\n",
                                     sse::Content("\u4e16\u754c"),
                                     sse::Finish("stop"),
                                     sse::Usage(120, 30, 100),
                                     sse::Done(),
                                     sse::Content("after done is ignored")};
  for (bool crlf : {false, true}) {
    LlmReply base = StreamReply(events, crlf);
    // Split at every offset of the first bytes (inside lines and inside characters), then
    // in small runs for the rest.
    for (std::size_t split = 1; split < 90; split += 7) {
      // A new server and client for each split, so that the count of rounds is 1 and a single
      // request is recorded each time.
      LlmServer server;
      LlmReply r = base;
      // The first cut moves through 1, 8, 15 and on to 85, for both kinds of line ending.
      r.splits = {split};
      r.split_every = 5;
      server.Push(r);
      Client c(Config{"", server.BaseUrl(), "", "m"});
      Seen seen;
      auto got = c.ChatStream(Context::Background(), Ask(), {}, seen.Hooks());
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->role, "assistant");
      EXPECT_EQ(got->content, "H\u00e9llo \u4e16\u754c");
      EXPECT_EQ(got->reasoning, "think more");
      EXPECT_EQ(got->finish_reason, "stop");
      EXPECT_EQ(seen.content, got->content);
      EXPECT_EQ(seen.reasoning, got->reasoning);
      StatsSnapshot st = c.Stats();
      EXPECT_EQ(st.rounds, 1);
      EXPECT_EQ(st.prompt_tokens, 120);
      EXPECT_EQ(st.cached_tokens, 100);
      // 100 cached of 120 prompt tokens is 83.3 percent, reported as 83.
      EXPECT_EQ(st.cache_pct, 83);
      auto reqs = server.ChatRequests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
      EXPECT_TRUE(reqs[0].json["stream"].get<bool>());
      EXPECT_TRUE(reqs[0].json["stream_options"]["include_usage"].get<bool>());
    }
  }
}

// An emoji split over two events arrives as two escapes without their partner: each becomes
// U+FFFD and the text around them is kept, streamed or whole.
TEST(ChatStreamTest, LoneSurrogateEscapesKeepTheRestOfTheText) {
  LlmServer server;
  server.Push(StreamReply({R"(data: {"choices":[{"delta":{"content":"smile \ud83d"}}]})" "\n\n",
                           R"(data: {"choices":[{"delta":{"content":"\ude00 done"}}]})" "\n\n", sse::Finish("stop"),
                           sse::Done()}));
  LlmReply whole;
  whole.content_type = "application/json";
  whole.body = R"({"choices":[{"message":{"role":"assistant","content":"a \udc00 b"},"finish_reason":"stop"}]})";
  server.Push(whole);
  Client c(Config{"", server.BaseUrl(), "", "m"});
  Seen seen;
  auto got = c.ChatStream(Context::Background(), Ask(), {}, seen.Hooks());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->content, "smile \uFFFD\uFFFD done");
  EXPECT_EQ(seen.content, got->content);
  auto reply = c.Chat(Context::Background(), Ask(), {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->content, "a \uFFFD b");
}

TEST(ChatStreamTest, ToolCallFragmentsMergeByIndex) {
  LlmServer server;
  // Index 1 arrives before index 0, yet the finished calls are in index order. Later fragments
  // carry no id or name and are matched by index alone; the two argument pieces of index 0 join to
  // {"path":"a.txt"}.
  server.Push(StreamReply({sse::ToolCall(1, "call_b", "glob", ""), sse::ToolCall(0, "call_a", "read", ""),
                           sse::ToolCall(0, "", "", "{\"path\":"), sse::ToolCall(0, "", "", "\"a.txt\"}"),
                           sse::ToolCall(1, "", "", "{}"), sse::Finish("tool_calls"), sse::Done()}));
  Client c(Config{"", server.BaseUrl(), "", "m"});
  Seen seen;
  auto got = c.ChatStream(Context::Background(), Ask(), {}, seen.Hooks());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->tool_calls.size(), 2u);
  EXPECT_EQ(got->tool_calls[0].id, "call_a");
  EXPECT_EQ(got->tool_calls[0].Name(), "read");
  EXPECT_EQ(got->tool_calls[0].Arguments(), "{\"path\":\"a.txt\"}");
  EXPECT_EQ(got->tool_calls[0].type, "function");
  EXPECT_EQ(got->tool_calls[1].id, "call_b");
  EXPECT_EQ(got->finish_reason, "tool_calls");
  // Each of the five fragments reaches the hook, also those with empty arguments.
  ASSERT_EQ(seen.args.size(), 5u);
  EXPECT_EQ(seen.args[1], std::make_tuple(0, std::string("call_a"), std::string("read"), std::string("")));
  // The event itself had an empty id and name, so the hook is given those remembered from the
  // first fragment of that index.
  EXPECT_EQ(seen.args[2], std::make_tuple(0, std::string("call_a"), std::string("read"), std::string("{\"path\":")));
}

TEST(ChatStreamTest, MarkupHiddenWhileStreamingAndExtractedAtTheEnd) {
  LlmServer server;
  std::string text = "Checking. <tool_call>{\"name\":\"bash\",\"arguments\":{\"command\":\"ls\"}}</tool_call> Done.";
  std::vector<std::string> events;
  // Pieces of three bytes spread the tag over several events, so the hook must hold back "<to" and
  // the like until it is clear what they are.
  for (std::size_t i = 0; i < text.size(); i += 3) events.push_back(sse::Content(text.substr(i, 3)));
  events.push_back(sse::Finish("length"));  // no [DONE]: the close ends the stream normally
  server.Push(StreamReply(events));
  Client c(Config{"", server.BaseUrl(), "", "m"});
  Seen seen;
  auto got = c.ChatStream(Context::Background(), Ask(), {}, seen.Hooks());
  ASSERT_TRUE(got) << got.error().message();
  // Two blanks, one from each side of the removed call. The streamed text and the final content
  // must agree on this.
  EXPECT_EQ(seen.content, "Checking.  Done.");
  EXPECT_EQ(got->content, "Checking.  Done.");
  ASSERT_EQ(got->tool_calls.size(), 1u);
  EXPECT_EQ(got->tool_calls[0].Name(), "bash");
  EXPECT_EQ(got->finish_reason, "length");
}

TEST(ChatStreamTest, WholeJsonReplyToAStreamingRequest) {
  LlmServer server;
  // The server answers with one JSON body although a stream was asked for. The client accepts it
  // and hands the text to the hook in a single call; the pair gives the prompt and completion
  // token counts.
  server.Push(quillo::testing::WholeReply("all at once", "stop", {}, std::make_pair(10LL, 4LL)));
  Client c(Config{"", server.BaseUrl(), "", "m"});
  Seen seen;
  auto got = c.ChatStream(Context::Background(), Ask(), {}, seen.Hooks());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->content, "all at once");
  EXPECT_EQ(seen.content, "all at once");
  EXPECT_EQ(seen.content_calls, 1);
  EXPECT_EQ(c.Stats().completion_tokens, 4);
}

TEST(ChatStreamTest, StreamOptionsRefusalIsRetriedOnceWithoutIt) {
  LlmServer server;
  // The name is in capitals here, so the refusal has to be recognised whatever the case.
  server.Push(quillo::testing::JsonReply(400, FixtureJson{{"error", {{"message", "Unknown field STREAM_OPTIONS"}}}}));
  server.Push(quillo::testing::TextStream("ok"));
  Client c(Config{"", server.BaseUrl(), "", "m"});
  auto got = c.ChatStream(Context::Background(), Ask(), {}, {});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->content, "ok");
  auto reqs = server.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0].json.contains("stream_options"));
  // Just the refused option is left out; the second request still asks for a stream.
  EXPECT_FALSE(reqs[1].json.contains("stream_options"));
  EXPECT_TRUE(reqs[1].json["stream"].get<bool>());

  // The retry's own error body comes back through the whole-reply path.
  server.Push(quillo::testing::JsonReply(400, FixtureJson{{"error", {{"message", "bad stream_options"}}}}));
  server.Push(quillo::testing::JsonReply(400, FixtureJson{{"error", {{"message", "still bad"}}}}));
  got = c.ChatStream(Context::Background(), Ask(), {}, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "api error: still bad");
  // Two more requests after the first two: a retry that is refused in turn is not repeated.
  EXPECT_EQ(server.ChatRequests().size(), 4u);
}

TEST(ChatStreamTest, RetryPolicy) {
  // Nothing listens: every attempt fails before output, so all 11 are made.
  int dead_port;
  {
    // Started just to obtain a port number; the end of the block destroys the server, so
    // connections to that port are then refused.
    LlmServer gone;
    dead_port = gone.Port();
  }
  Client refused(Config{"", "http://127.0.0.1:" + std::to_string(dead_port) + "/v1", "", "m"});
  NoSleep sleeps;
  refused.SetSleeper(sleeps.Get());
  auto got = refused.ChatStream(Context::Background(), Ask(), {}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("call api: ")) << got.error().message();
  // Eleven attempts have ten gaps between them. The pauses start at half a second and have reached
  // five seconds by the last.
  ASSERT_EQ(sleeps.pauses.size(), 10u);
  EXPECT_EQ(sleeps.pauses.front(), std::chrono::milliseconds(500));
  EXPECT_EQ(sleeps.pauses.back(), std::chrono::milliseconds(5000));

  struct Case {
    const char* what;
    LlmReply reply;
    std::size_t requests;
    const char* prefix;
  };
  LlmReply reset_early = StreamReply({sse::Content("never seen")});
  reset_early.end = LlmReply::End::kResetBeforeHead;
  LlmReply reset_late = StreamReply({sse::Content("shown"), sse::Content(" and more")});
  reset_late.end = LlmReply::End::kReset;
  // The reset comes right after the first event. The split at the same place and the 50 ms pause
  // give the client time to read that event, since a reset can discard bytes that are still
  // unread; without output the call would be repeated and the count would be wrong.
  reset_late.reset_after = sse::Content("shown").size();
  reset_late.splits = {reset_late.reset_after};
  reset_late.pause = std::chrono::milliseconds(50);
  LlmReply server_error = quillo::testing::JsonReply(500, FixtureJson{{"error", "boom"}});
  LlmReply error_chunk = StreamReply({sse::Content("partial"), sse::Error("rate limited"), sse::Done()});
  // An answer from the endpoint, good or bad, is final, and so is a break after output, as a
  // repeat would show the same text twice. Just the reset before any output uses all 11 attempts.
  std::vector<Case> cases = {
      {"status 500 is an answer of the endpoint", server_error, 1, "api error 500: "},
      {"an error chunk ends the stream", error_chunk, 1, "api error: rate limited"},
      {"a reset after output is not repeated", reset_late, 1, "read stream: "},
      {"a reset before output is repeated", reset_early, 11, "call api: "},
  };
  for (auto& c : cases) {
    LlmServer server;
    // A handler gives the same reply to each request, so the case with 11 requests needs no queue
    // of 11 replies.
    server.SetHandler([&](const quillo::testing::LlmRequest&) { return c.reply; });
    Client client(Config{"", server.BaseUrl(), "", "m"});
    NoSleep s;
    client.SetSleeper(s.Get());
    auto r = client.ChatStream(Context::Background(), Ask(), {}, {});
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(server.ChatRequests().size(), c.requests) << c.what;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << c.what << ": " << r.error().message();
  }
}

TEST(ChatStreamTest, CancelWhileHanging) {
  LlmServer server;
  server.Push(HangReply({sse::Content("waiting")}));
  Client c(Config{"", server.BaseUrl(), "", "m"});
  NoSleep s;
  c.SetSleeper(s.Get());
  Context ctx = Context::Background().WithCancel();
  // Set in the hook and read in the other thread, hence atomic.
  std::atomic<bool> shown{false};
  std::thread canceller([&] {
    // Waits until the first text has been shown, so that the cancel meets an open stream. It gives
    // up after 200 rounds of 10 ms, about two seconds, and cancels anyway, so the test can't hang
    // here.
    for (int i = 0; i < 200 && !shown; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  StreamHooks hooks{.content = [&](std::string_view) { shown = true; }};
  auto got = c.ChatStream(ctx, Ask(), {}, hooks);
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a thread
  // that is still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(quillo::base::kCanceled)) << got.error().message();
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(server.ChatRequests().size(), 1u);
  // A cancelled call is not retried, so no pause was ever asked for.
  EXPECT_TRUE(s.pauses.empty());
}

TEST(ChatStreamTest, LineOverEightMebibytes) {
  LlmServer server;
  LlmReply big;
  // The second event is one line with 8388608 + 10 bytes of content, just past the limit. The
  // short event before it counts as output, so the failure is reported as a read error and not
  // tried again, and one queued reply is enough.
  big.body = sse::Content("seen first") + "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string((8u << 20) + 10, 'x') + "\"}}]}\n\n";
  server.Push(big);
  Client c(Config{"", server.BaseUrl(), "", "m"});
  auto got = c.ChatStream(Context::Background(), Ask(), {}, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("read stream: ")) << got.error().message();
}

}  // namespace
}  // namespace harness::llm
