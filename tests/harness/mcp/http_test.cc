/*
 * Drives the MCP client over HTTP, first against an SDK server and then against small scripted
 * servers that return chosen statuses, headers and bodies. DialHTTP performs the handshake, so a
 * failure there shows up as a failed dial, while later failures come back from the single call.
 * Scripted takes care of the handshake and leaves a test to define only what follows it. Two tests
 * use HttpTransport directly, without a handshake, to look at one notification or one request
 * alone.
 */
#include "harness/mcp/http_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "testing/http_server.h"
#include "harness/mcp/mcp_test_util.h"
#include "testing/mcp_peers.h"

namespace harness::mcp {
namespace {

namespace qb = quillo::base;
using quillo::testing::HttpTestRequest;
using quillo::testing::HttpTestResponse;
using quillo::testing::HttpTestServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using testing::TextOf;
using testing::Within;

const quillo::testing::HttpHeaders kJson = {{"Content-Type", "application/json"}};
const quillo::testing::HttpHeaders kSse = {{"Content-Type", "text/event-stream"}};

// Runs the SDK server in both modes through the whole client.
TEST(McpHttpPeersTest, SdkServerStatelessAndStatefulServeTheSameTools) {
  // The macro declares `peers`, which the servers below are built from.
  QUILLO_REQUIRE_MCP(peers);
  for (std::string mode : {"stateless", "stateful"}) {
    quillo::testing::SdkHttpServer server(peers, mode);
    ASSERT_TRUE(server.error().empty()) << server.error();
    auto client = DialHTTP(Within(), server.url(), "");
    ASSERT_TRUE(client) << mode << ": " << client.error().message();
    EXPECT_EQ((*client)->server_info().name, "quillo-test-http");
    auto tools = (*client)->ListTools(Within());
    ASSERT_TRUE(tools) << mode << ": " << tools.error().message();
    ASSERT_EQ(tools->size(), 4u) << mode;
    EXPECT_EQ((*tools)[0].name, "echo");

    // The stateful server refuses any request without the session it assigned.
    for (int i = 0; i < 2; ++i) {
      auto echo = (*client)->CallTool(Within(), "echo", R"({"message":"hi"})");
      ASSERT_TRUE(echo) << mode << ": " << echo.error().message();
      EXPECT_EQ(TextOf(*echo), "Echo: hi");
    }
    auto sum = (*client)->CallTool(Within(), "add", R"({"a":2,"b":40})");
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(TextOf(*sum), "42");
    auto image = (*client)->CallTool(Within(), "tiny-image", "");
    ASSERT_TRUE(image) << image.error().message();
    // The count must be asserted before the element at index 1 is read, as a shorter answer would
    // make that access invalid.
    ASSERT_EQ(image->content.size(), 2u);
    EXPECT_EQ(image->content[1].type, "image");
    EXPECT_EQ(image->content[1].mime_type, "image/png");
    // A tool that fails still answers the request: the call succeeds, and the failure is carried
    // by is_error with its text in the content. Only transport and protocol errors make the result
    // itself false.
    auto fail = (*client)->CallTool(Within(), "fail", "");
    ASSERT_TRUE(fail) << fail.error().message();
    EXPECT_TRUE(fail->is_error);
    EXPECT_EQ(TextOf(*fail), "boom");
  }
}

TEST(McpHttpPeersTest, BearerTokenReachesLoopbackServers) {
  QUILLO_REQUIRE_MCP(peers);
  quillo::testing::SdkHttpServer server(peers, "stateless", "s3cret");
  ASSERT_TRUE(server.error().empty()) << server.error();
  // The token already goes out with the handshake, so a wrong one makes the dial fail and no
  // client is ever returned.
  auto refused = DialHTTP(Within(), server.url(), "wrong");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("mcp: HTTP 401 unauthorized"));
  auto client = DialHTTP(Within(), server.url(), "s3cret");
  ASSERT_TRUE(client) << client.error().message();
}

TEST(McpHttpTest, TokensAreNeverSentInTheClearToOtherMachines) {
  // A cancelled context: should the guard ever let it through, no request leaves.
  qb::Context done = qb::Context::Background().WithCancel();
  done.Cancel();
  // The address belongs to a range reserved for documentation. Comparing the whole message shows
  // that the token rule refused the dial, not the cancelled context, whose error would read
  // differently.
  auto r = DialHTTP(done, "http://192.0.2.10:8080/mcp", "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "远程插件 http://192.0.2.10:8080/mcp: 令牌只经 HTTPS 发送（回环地址除外）");
  EXPECT_EQ(DialHTTP(done, "", "").error().message(), "远程插件 URL 为空");
}

// Answers the handshake, then hands every other request to `rest`.
HttpTestServer::Handler Scripted(std::function<void(const HttpTestRequest&, HttpTestResponse&, std::int64_t id)> rest) {
  // The handler keeps its own copy of `rest`, since it is called long after Scripted has returned.
  // A body that does not parse gives an empty method and id 0, and so ends up in `rest` too.
  return [rest](const HttpTestRequest& req, HttpTestResponse& res) {
    auto msg = qb::JsonParse(req.body);
    std::string method = msg ? msg->value("method", "") : "";
    std::int64_t id = msg && msg->contains("id") ? (*msg)["id"].get<std::int64_t>() : 0;
    // The answer must repeat the request's id to be matched to it. The session header set here is
    // the value the header test later expects back from the client.
    if (method == "initialize") {
      res.Send(200, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{"protocolVersion":"2025-06-18","serverInfo":{"name":"s"}}})",
               {{"Content-Type", "application/json"}, {"Mcp-Session-Id", "sess-1"}});
      return;
    }
    if (method == "notifications/initialized") {
      res.Send(202, "");
      return;
    }
    rest(req, res, id);
  };
}

// The cases cover how events are cut and matched. Data lines of one event are joined before
// parsing, CRLF endings work as well as LF, and the end of the stream completes an event that has
// no blank line after it. The "ping" case carries the awaited id but also a method, which makes it
// a request from the server and not the answer.
TEST(McpHttpTest, AnswersAreFoundInEventStreamsByTheirId) {
  struct Case {
    const char* name;
    std::string stream;  // "%d" stands for the request's id
    std::string want;    // the result's text, or the error
  } cases[] = {
      {"after a notification and another id",
       "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\"}\n\n"
       ": comment\nid: 7\ndata: {\"jsonrpc\":\"2.0\",\"id\":999,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"wrong\"}]}}\n\n"
       "data: {\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"right\"}]}}\n\n",
       "right"},
      {"split over two data lines",
       "data: {\"jsonrpc\":\"2.0\",\"id\":%d,\n"
       "data: \"result\":{\"content\":[{\"type\":\"text\",\"text\":\"joined\"}]}}\r\n\r\n",
       "joined"},
      {"ending right after its last data line",
       "data: {\"jsonrpc\":\"2.0\",\"id\":%d,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"tail\"}]}}",
       "tail"},
      {"without the answer", "data: {\"jsonrpc\":\"2.0\",\"method\":\"ping\",\"id\":%d}\n\n", "mcp: SSE 流在收到响应前结束"},
      {"with an error answer", "data: {\"jsonrpc\":\"2.0\",\"id\":%d,\"error\":{\"code\":-1,\"message\":\"bad\"}}\n\n",
       "mcp: jsonrpc error -1: bad"},
  };
  for (const auto& c : cases) {
    HttpTestServer server(Scripted([&](const HttpTestRequest&, HttpTestResponse& res, std::int64_t id) {
      std::string body = c.stream;
      // Only the first "%d" is replaced, so each stream must hold exactly one; with none, find
      // returns npos and replace throws.
      body.replace(body.find("%d"), 2, std::to_string(id));
      res.Begin(200, kSse);
      res.Chunk(body);
      res.End();
    }));
    auto client = DialHTTP(Within(), server.Url("/mcp"), "");
    ASSERT_TRUE(client) << c.name << ": " << client.error().message();
    auto r = (*client)->CallTool(Within(), "t", "");
    std::string got = r ? TextOf(*r) : r.error().message();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The first case answers with id 12345, which is not the id of the call, and is still accepted: a
// plain JSON body belongs to the request it came back on, unlike events in a stream. The 202 and
// 204 cases show that a success status is not enough for a call, which needs an answer to return.
TEST(McpHttpTest, StatusCodesAndBodiesGiveTheirTexts) {
  struct Case {
    int status;
    std::string body;
    quillo::testing::HttpHeaders headers;
    std::string want;
  } cases[] = {
      {200, R"({"jsonrpc":"2.0","id":12345,"result":{"content":[{"type":"text","text":"ok"}]}})", kJson, "ok"},
      {202, "", {}, "mcp: 服务端对请求 tools/call 返回 202（未应答）"},
      {500, "oops\n", {}, "mcp: HTTP 500 oops"},
      {500, "", {}, "mcp: HTTP 500 "},
      {204, "", {}, "mcp: HTTP 204 "},
      {200, "not json", kJson, "mcp: 解析应答: "},
  };
  for (const auto& c : cases) {
    HttpTestServer server(Scripted([&](const HttpTestRequest&, HttpTestResponse& res, std::int64_t) {
      res.Send(c.status, c.body, c.headers);
    }));
    auto client = DialHTTP(Within(), server.Url("/mcp"), "");
    ASSERT_TRUE(client) << client.error().message();
    auto r = (*client)->CallTool(Within(), "t", "");
    std::string got = r ? TextOf(*r) : r.error().message();
    // Only the start is compared, because the parse error goes on with the JSON parser's own text.
    EXPECT_TRUE(got.starts_with(c.want)) << c.status << " " << c.body << ": " << got;
  }
}

TEST(McpHttpTest, HeadersCarryVersionSessionAndTokenOnlyWhenSet) {
  for (std::string token : {"", "tok"}) {
    HttpTestServer server(Scripted([](const HttpTestRequest&, HttpTestResponse& res, std::int64_t id) {
      res.Send(200, R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"result":{}})", kJson);
    }));
    auto client = DialHTTP(Within(), server.Url("/mcp"), token);
    ASSERT_TRUE(client) << client.error().message();
    ASSERT_TRUE((*client)->ListTools(Within()));
    auto reqs = server.Requests();
    // The three requests are initialize, the initialized notification and tools/list. An empty
    // result has no cursor, so listing stops after one page. The later checks index up to 2 and
    // depend on this count.
    ASSERT_EQ(reqs.size(), 3u);
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].method, "POST");
      EXPECT_EQ(reqs[i].target, "/mcp");
      EXPECT_EQ(reqs[i].Header("Content-Type"), "application/json");
      EXPECT_EQ(reqs[i].Header("Accept"), "application/json, text/event-stream");
      EXPECT_EQ(reqs[i].Header("MCP-Protocol-Version"), "2025-06-18");
      EXPECT_EQ(reqs[i].HasHeader("Authorization"), !token.empty());
      if (!token.empty()) {
        EXPECT_EQ(reqs[i].Header("Authorization"), "Bearer tok");
      }
      // The session the handshake's answer assigned goes back on every later request.
      EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), i == 0 ? "" : "sess-1");
    }
    EXPECT_EQ(reqs[1].body, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
    // The id is 2 although this is the third message: initialize took 1, and a notification takes
    // none.
    EXPECT_EQ(reqs[2].body, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  }
}

// A notification expects no answer, so an empty 202 or 204 is a success here, while the same
// statuses fail a call. The null parameters are left out of the message.
TEST(McpHttpTest, NotificationsSucceedBelowStatus300) {
  for (int status : {200, 202, 204, 400}) {
    HttpTestServer server([&](const HttpTestRequest&, HttpTestResponse& res) { res.Send(status, ""); });
    HttpTransport tr(server.Url("/mcp"), "");
    auto st = tr.Notify(Within(), "notifications/initialized", qb::Json());
    if (status < 300) {
      EXPECT_TRUE(st) << status << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), "mcp: 通知 notifications/initialized 被拒绝（HTTP 400）");
    }
  }
}

TEST(McpHttpTest, UnreachableAndMalformedAddresses) {
  HttpTransport refused("http://127.0.0.1:1/mcp", "");
  auto r = refused.Call(Within(), "tools/list", qb::Json::object());
  ASSERT_FALSE(r);
  // Nothing is expected to listen on port 1, so the connection fails and the error names the
  // address. The malformed address below must fail without this prefix, which keeps a bad address
  // distinct from a failed request.
  EXPECT_TRUE(r.error().message().starts_with("请求 http://127.0.0.1:1/mcp: ")) << r.error().message();
  HttpTransport malformed("not a url", "");
  auto m = malformed.Call(Within(), "tools/list", qb::Json::object());
  ASSERT_FALSE(m);
  EXPECT_FALSE(m.error().message().starts_with("请求")) << m.error().message();
}

}  // namespace
}  // namespace harness::mcp
