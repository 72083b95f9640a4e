/*
 * Exercises the HTTP client against servers started inside the test process, so the requests stay
 * on the loopback interface. HttpDo is checked for whole responses and HttpStream for callbacks
 * that run while the response is still arriving. Handlers run concurrently with the test body,
 * which is why state they share is a promise or an atomic and is declared ahead of the server that
 * captures it by reference. Failures are compared by exact message, since cancelling, timing out,
 * passing the size cap and looping through redirects must stay distinguishable. Several tests also
 * assert elapsed time, to show that a call ended early.
 */
#include "base/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "testing/http_server.h"

namespace quillo::base {
namespace {

using namespace std::chrono_literals;
using testing::HttpHeaders;
using testing::HttpTestRequest;
using testing::HttpTestResponse;
using testing::HttpTestServer;

double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Sets nothing but the URL, so the method, size cap, timeout and redirect handling keep the
// defaults of HttpRequest until a test overrides them.
HttpRequest Get(const std::string& url) {
  HttpRequest req;
  req.url = url;
  return req;
}

TEST(HttpTest, SendsMethodHeadersAndBody) {
  // The reply echoes method, target, body and one header, so a single string comparison on the
  // client side proves that the server received them all.
  HttpTestServer server([](const HttpTestRequest& req, HttpTestResponse& res) {
    res.Send(201, req.method + " " + req.target + " [" + req.body + "] " + req.Header("x-name"),
             {{"X-Reply", "yes"}, {"Content-Type", "text/plain"}});
  });
  struct Case {
    std::string method;
    std::string body;
    std::string want;
  } cases[] = {
      {"GET", "", "GET /echo?q=1 [] ada"},
      {"POST", "{\"a\":1}", "POST /echo?q=1 [{\"a\":1}] ada"},
      {"POST", "", "POST /echo?q=1 [] ada"},
      {"PUT", std::string(5000, 'p'), "PUT /echo?q=1 [" + std::string(5000, 'p') + "] ada"},
      {"DELETE", "", "DELETE /echo?q=1 [] ada"},
      {"PATCH", "x", "PATCH /echo?q=1 [x] ada"},
  };
  for (const auto& c : cases) {
    HttpRequest req = Get(server.Url("/echo?q=1"));
    req.method = c.method;
    req.body = c.body;
    req.headers = {{"X-Name", "ada"}, {"Content-Type", "application/json"}};
    auto res = HttpDo(Context::Background(), req);
    ASSERT_TRUE(res) << c.method << ": " << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, c.want);
    // The lookup ignores case on both sides: the server sent X-Reply and x-REPLY finds it. A
    // missing header reads as an empty string, not as an error.
    EXPECT_EQ(res->Header("x-REPLY"), "yes");
    EXPECT_EQ(res->Header("absent"), "");
    for (const auto& [name, value] : res->headers) {
      // The cast matters because std::isupper is undefined for negative values, which a plain char
      // can hold.
      EXPECT_TRUE(std::none_of(name.begin(), name.end(), [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); })) << name;
    }
  }
  // Taken before the HEAD request below, so the count equals the table size. Indexes follow the
  // table rows: 1 is the POST with a JSON body and 3 is the PUT with 5000 bytes.
  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[1].Header("content-type"), "application/json");
  EXPECT_FALSE(requests[3].HasHeader("expect"));  // no 100-continue stall on large bodies

  HttpRequest head = Get(server.Url("/h"));
  head.method = "HEAD";
  // The handler passes a body to Send for HEAD as well, yet the client must return an empty one
  // and must not wait for data.
  auto headed = HttpDo(Context::Background(), head);
  ASSERT_TRUE(headed);
  EXPECT_EQ(headed->status, 201);
  EXPECT_EQ(headed->body, "");
}

TEST(HttpTest, ErrorStatusesAreResponsesAndFailuresAreErrors) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) { res.Send(404, "nope"); });
  auto res = HttpDo(Context::Background(), Get(server.Url("/missing")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(res->body, "nope");

  // A port nobody listens on.
  int s = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one, getsockname reads it back, and closing the
  // socket without ever listening leaves a port number that refuses connections.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  auto refused = HttpDo(Context::Background(), Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("http: ")) << refused.error().message();

  // An empty URL, text without a scheme and a file URL must all come back as errors; accepting the
  // last would let a request read local files.
  for (const char* bad : {"", "not a url", "file:///etc/passwd"}) {
    auto r = HttpDo(Context::Background(), Get(bad));
    EXPECT_FALSE(r) << bad;
  }
}

TEST(HttpTest, BodyCapFailsOnlyPastTheLimit) {
  HttpTestServer server([](const HttpTestRequest& req, HttpTestResponse& res) {
    // The chunked reply totals 100 * 1000 = 100000 bytes, so the caps 100000 and 99999 sit on
    // either side of the limit. Begin is given no length, so the client has to count bytes as they
    // arrive. The loop ends at the first false from Chunk, because a client that hits its cap
    // stops reading.
    if (req.target == "/chunked") {
      res.Begin(200);
      for (int i = 0; i < 100 && res.Chunk(std::string(1000, 'c')); ++i) {
      }
      res.End();
      return;
    }
    // Dropping the slash turns the path into the body size: /11 sends eleven bytes.
    res.Send(200, std::string(std::stoul(req.target.substr(1)), 'b'));
  });
  struct Case {
    std::string path;
    std::size_t cap;
    bool ok;
  } cases[] = {{"/10", 10, true}, {"/11", 10, false}, {"/0", 0, true}, {"/chunked", 100000, true}, {"/chunked", 99999, false}};
  for (const auto& c : cases) {
    HttpRequest req = Get(server.Url(c.path));
    // The cap is inclusive: ten bytes pass under a cap of 10 and eleven fail. A cap of 0 still
    // accepts an empty body.
    req.max_body = c.cap;
    auto res = HttpDo(Context::Background(), req);
    EXPECT_EQ(res.has_value(), c.ok) << c.path << " cap " << c.cap;
    if (!res) {
      EXPECT_EQ(res.error().message(), "http: response body too large");
    }
    // Cut instead: the first max_body bytes, the status and headers, no error.
    req.cut_body = true;
    auto cut = HttpDo(Context::Background(), req);
    ASSERT_TRUE(cut) << c.path << ": " << cut.error().message();
    EXPECT_EQ(cut->status, 200);
    // The cut length is the smaller of cap and full size: /11 with cap 10 gives 10, the chunked
    // reply with cap 99999 gives 99999, and /0 gives 0.
    EXPECT_EQ(cut->body.size(), std::min<std::size_t>(c.cap, c.path == "/chunked" ? 100000 : std::stoul(c.path.substr(1))));
  }
}

TEST(HttpTest, QueryComponents) {
  // Escaping works on bytes, so é becomes %C3%A9, and it writes a space as a plus sign with hex
  // digits in upper case. Unescaping accepts lower case hex too, hence %3d in the next check.
  EXPECT_EQ(QueryEscape("a b&c=d/é~_-."), "a+b%26c%3Dd%2F%C3%A9~_-.");
  EXPECT_EQ(QueryUnescape("a+b%26c%3dd%2F%C3%A9"), "a b&c=d/é");
  // A percent sign must be followed by two hex digits; these rows have none, one, and two
  // characters that are not both hex.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) EXPECT_FALSE(QueryUnescape(bad)) << bad;
}

TEST(HttpTest, UrlPartsAndLoopbackHosts) {
  // Scheme and host are lowered, and a missing port is filled in from the scheme, here 443 for
  // https. An IPv6 host loses its brackets, which gives the same ::1 form that IsLoopbackHost
  // accepts below.
  auto parts = ParseUrl("HTTPS://Example.ORG/x?y");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "example.org");
  EXPECT_EQ(parts->port, "443");
  auto v6 = ParseUrl("http://[::1]:8080/mcp");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  EXPECT_EQ(v6->port, "8080");
  EXPECT_FALSE(ParseUrl("not a url"));
  for (const char* h : {"localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) EXPECT_TRUE(IsLoopbackHost(h)) << h;
  for (const char* h : {"127.0.0.1.example.com", "128.0.0.1", "127.0.0.256", "127.0.0", "10.0.0.5", "localhost.example", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

TEST(HttpTest, StreamDeliversChunksBeforeTheResponseEnds) {
  // The promise makes the handler wait for the client. If HttpStream held data back until the
  // response ended, the first chunk would not reach the callback, the wait would run out after 5s
  // and the flag would stay false.
  std::promise<void> saw_first;
  auto saw_first_future = saw_first.get_future();
  std::atomic<bool> second_waited_for_client{false};
  HttpTestServer server([&](const HttpTestRequest&, HttpTestResponse& res) {
    res.Begin(200, {{"Content-Type", "text/event-stream"}});
    res.Chunk("first");
    // The second chunk only goes once the client has handled the first.
    second_waited_for_client = saw_first_future.wait_for(5s) == std::future_status::ready;
    res.Chunk("second");
    res.End();
  });
  std::vector<std::string> events;
  auto res = HttpStream(
      Context::Background(), Get(server.Url("/stream")),
      [&](const HttpResponse& r) -> Status {
        events.push_back("headers " + std::to_string(r.status) + " " + r.Header("content-type"));
        return Ok();
      },
      [&](std::string_view chunk) -> Status {
        events.emplace_back(chunk);
        // A second set_value on the same promise would throw, so the call is tied to the one chunk
        // that reads "first".
        if (chunk == "first") saw_first.set_value();
        return Ok();
      });
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(second_waited_for_client);
  EXPECT_EQ(events, (std::vector<std::string>{"headers 200 text/event-stream", "first", "second"}));
  EXPECT_EQ(res->status, 200);
  // The body went to the data callback, so the returned response carries the status but no copy of
  // the data.
  EXPECT_EQ(res->body, "");
}

TEST(HttpTest, CallbackErrorsAbortTheStream) {
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) {
    res.Begin(200);
    for (int i = 0; i < 50 && res.Chunk("data"); ++i) std::this_thread::sleep_for(10ms);
    res.End();
  });
  int chunks = 0;
  // An error from the header callback must end the request before the data callback runs, and its
  // message must come back without a prefix.
  auto on_headers_fails = HttpStream(
      Context::Background(), Get(server.Url()), [](const HttpResponse&) -> Status { return Fail("not wanted"); },
      [&](std::string_view) -> Status {
        ++chunks;
        return Ok();
      });
  ASSERT_FALSE(on_headers_fails);
  EXPECT_EQ(on_headers_fails.error().message(), "not wanted");
  EXPECT_EQ(chunks, 0);

  auto start = Clock::now();
  auto on_data_fails = HttpStream(
      Context::Background(), Get(server.Url()), [](const HttpResponse&) -> Status { return Ok(); },
      [&](std::string_view) -> Status {
        ++chunks;
        return Fail("stop here");
      });
  ASSERT_FALSE(on_data_fails);
  EXPECT_EQ(on_data_fails.error().message(), "stop here");
  // The counter was still 0 after the first call, so 1 means the data callback was not called
  // again once it had failed.
  EXPECT_EQ(chunks, 1);
  EXPECT_LT(SecondsSince(start), 0.4);  // not after the server's 500ms of chunks
}

TEST(HttpTest, CancelAbortsAHangingResponsePromptly) {
  struct Case {
    std::string name;
    bool send_headers;
  } cases[] = {{"before headers", false}, {"mid body", true}};
  for (const auto& c : cases) {
    std::atomic<bool> client_left{false};
    HttpTestServer server([&](const HttpTestRequest&, HttpTestResponse& res) {
      if (c.send_headers) {
        res.Begin(200);
        res.Chunk("partial");
      }
      // Holds the response open for up to 10s, so the stream cannot finish by itself and has to be
      // ended by the cancel.
      client_left = res.WaitClientGone(10s);
    });
    Context ctx = Context::Background().WithCancel();
    Clock::time_point cancelled_at{};
    // HttpStream blocks this thread, so the cancel has to come from another one. The 300ms delay
    // gives the request time to reach the handler.
    std::thread canceller([&] {
      std::this_thread::sleep_for(300ms);
      cancelled_at = Clock::now();
      ctx.Cancel();
    });
    auto res = HttpStream(
        ctx, Get(server.Url("/hang")), [](const HttpResponse&) -> Status { return Ok(); },
        [](std::string_view) -> Status { return Ok(); });
    // Taken before the join so that the time to finish the other thread is not counted. The join
    // must still come before cancelled_at is read: that variable is not atomic, and joining is
    // what makes the write visible here.
    auto returned_at = Clock::now();
    canceller.join();
    double after_cancel = std::chrono::duration<double>(returned_at - cancelled_at).count();
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), "context canceled") << c.name;
    EXPECT_TRUE(Is(res.error(), kCanceled));
    EXPECT_LT(after_cancel, 0.9) << c.name;  // woken at once, not at the next poll tick (1s)
    // The connection is really closed: the server sees the client go.
    auto until = Clock::now() + 5s;
    while (!client_left && Clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(client_left) << c.name;
  }
}

TEST(HttpTest, TimeLimits) {
  // The server sends headers and a chunk, then stalls. A limit that covered just the wait for the
  // first byte would not fire here, so the timeout must span the whole exchange.
  HttpTestServer server([](const HttpTestRequest&, HttpTestResponse& res) {
    res.Begin(200);
    res.Chunk("slow");
    res.WaitClientGone(10s);
  });
  HttpRequest req = Get(server.Url());
  req.timeout = 300ms;
  auto start = Clock::now();
  auto timed = HttpDo(Context::Background(), req);
  double took = SecondsSince(start);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().message(), "http: request timed out");
  EXPECT_TRUE(Is(timed.error(), kDeadlineExceeded));
  // The lower bound sits 10ms under the 300ms limit to allow for clock rounding, and still shows
  // that the call did not fail at once.
  EXPECT_GE(took, 0.29);
  EXPECT_LT(took, 2.0);

  // A deadline carried by the context reports its own message, so callers can tell it from the
  // request's own timeout.
  auto by_context = HttpDo(Context::Background().WithTimeout(200ms), Get(server.Url()));
  ASSERT_FALSE(by_context);
  EXPECT_EQ(by_context.error().message(), "context deadline exceeded");
}

TEST(HttpTest, RedirectsAreNotFollowedByDefault) {
  HttpTestServer server([](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target == "/old") return res.Redirect(302, "/new");
    res.Send(200, "new");
  });
  auto res = HttpDo(Context::Background(), Get(server.Url("/old")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->Header("location"), "/new");
  // One recorded request proves that the client did not go on to /new.
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(HttpTest, FollowedRedirectsKeepCredentialsOnTheirOriginOnly) {
  // Listens on a separate address, so a redirect from the main server to this one changes the
  // origin. It is created first because the other handler calls its Url.
  HttpTestServer other([](const HttpTestRequest& req, HttpTestResponse& res) { res.Send(200, "other " + req.method); },
                       "127.0.0.2");
  HttpTestServer server([&](const HttpTestRequest& req, HttpTestResponse& res) {
    if (req.target == "/same") return res.Redirect(302, "/final");
    if (req.target == "/away") return res.Redirect(302, other.Url("/there"));
    if (req.target == "/see-other") return res.Redirect(303, "/final");
    if (req.target == "/temporary") return res.Redirect(307, "/final");
    if (req.target == "/loop") return res.Redirect(302, "/loop");
    res.Send(200, "final " + req.method + " [" + req.body + "]");
  });
  const HttpHeaders credentials = {{"Authorization", "Bearer sk-secret"}, {"X-Api-Key", "k"}, {"Cookie", "c=1"}};
  auto request = [&](const std::string& path, const std::string& method) {
    HttpRequest req = Get(server.Url(path));
    req.method = method;
    if (method == "POST") req.body = "payload";
    req.headers = credentials;
    // An ordinary header next to the credentials: it must survive the hop to the other server,
    // which shows that headers are dropped by name and not wholesale.
    req.headers.emplace_back("X-Trace", "t1");
    req.follow_redirects = true;
    return HttpDo(Context::Background(), req);
  };

  auto same = request("/same", "GET");
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->body, "final GET []");
  auto last = server.Requests().back();
  EXPECT_EQ(last.target, "/final");
  EXPECT_EQ(last.Header("authorization"), "Bearer sk-secret");

  auto away = request("/away", "GET");
  ASSERT_TRUE(away) << away.error().message();
  EXPECT_EQ(away->body, "other GET");
  ASSERT_EQ(other.Requests().size(), 1u);
  HttpTestRequest there = other.Requests()[0];
  for (const auto& [name, value] : credentials) EXPECT_FALSE(there.HasHeader(name)) << name;
  EXPECT_EQ(there.Header("x-trace"), "t1");

  // Methods change as clients do it: 302/303 turn a POST into a GET, 307 keeps it.
  struct Case {
    std::string path;
    std::string body;
  } cases[] = {{"/same", "final GET []"}, {"/see-other", "final GET []"}, {"/temporary", "final POST [payload]"}};
  // The body follows the method: where the POST becomes a GET the payload is gone, and after the
  // 307 it is sent again.
  for (const auto& c : cases) {
    auto res = request(c.path, "POST");
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->body, c.body) << c.path;
  }

  // The path redirects to itself, so nothing but the client's redirect limit can end this request.
  auto loop = request("/loop", "GET");
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message(), "http: stopped after 5 redirects");
}

}  // namespace
}  // namespace quillo::base
