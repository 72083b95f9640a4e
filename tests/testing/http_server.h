// A small HTTP/1.1 server on loopback for tests.
//
// It listens on an ephemeral port of `host` (127.0.0.1 by default; any 127.x.y.z works, so a
// second server on 127.0.0.2 is "another host"). Each connection gets its own thread, which
// reads one request and passes it to the handler; the handler answers through the
// HttpTestResponse: a whole body, a redirect, or chunks with pauses in between, and it can
// hang until the client goes away. Every connection closes after its one response. A
// handler that returns without answering gets a 500.
//
//   HttpTestServer server([](const HttpTestRequest& req, HttpTestResponse& res) {
//     res.Send(200, "hello " + req.Header("x-name"), {{"Content-Type", "text/plain"}});
//   });
//   ... server.Url("/path") ...
//
// Thread safety: the handler runs on the connection threads, several at once when requests
// overlap. Requests() may be called from any thread. The destructor cuts every connection
// and joins the threads, so a handler must not block on anything but its response's calls
// (or a wait bounded in time).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quillo::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpTestRequest {
  std::string method;
  std::string target;  // path and query as sent: "/a?b=c"
  HttpHeaders headers;  // as sent
  std::string body;
  // First header of that name regardless of case; "" when absent (see HasHeader).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpTestResponse {
 public:
  // A whole response with Content-Length (the body left out for HEAD).
  void Send(int status, std::string_view body, const HttpHeaders& headers = {});
  void Redirect(int status, const std::string& location);
  // A chunked response: Begin, any number of Chunk (pause between them as you like), End.
  // Chunk returns false once the client has gone.
  void Begin(int status, const HttpHeaders& headers = {});
  bool Chunk(std::string_view data);
  void End();
  // Closes the connection without ending the body: the client sees a truncated response.
  void Abort() { ended_ = true; }
  // Blocks until the client closes its side, at most `limit`; true when it did.
  bool WaitClientGone(std::chrono::milliseconds limit);

 private:
  friend class HttpTestServer;
  HttpTestResponse(int fd, int stop_fd, bool head) : fd_(fd), stop_fd_(stop_fd), head_(head) {}
  bool Write(std::string_view data);
  int fd_;
  int stop_fd_;
  bool head_;  // a HEAD request: headers only
  bool started_ = false;
  bool chunked_ = false;
  bool ended_ = false;
};

class HttpTestServer {
 public:
  using Handler = std::function<void(const HttpTestRequest&, HttpTestResponse&)>;
  // Throws std::runtime_error when it cannot listen.
  explicit HttpTestServer(Handler handler, std::string host = "127.0.0.1");
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http://host:port" + path.
  std::string Url(std::string_view path = "/") const;
  // Every request received so far, in arrival order.
  std::vector<HttpTestRequest> Requests() const;

 private:
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  std::string host_;
  int port_ = 0;
  int listen_fd_ = -1;
  int stop_fd_ = -1;  // an eventfd: readable once the server stops
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::vector<HttpTestRequest> requests_;
};

}  // namespace quillo::testing
