// The HTTP transport: every message is one POST to the server's address; the answer comes
// back as one JSON document or as a stream of server-sent events holding it among others.
//
// A server that assigns a session ("Mcp-Session-Id" on an answer) gets that id back on
// every later request, as stateful servers require. A bearer token is sent only over HTTPS
// or to a loopback address; DialHTTP refuses a token bound for plain HTTP elsewhere. Each
// request is limited to 60 seconds, reading of the answer included.
//
// Thread safety: Call and Notify may run on many threads at once, each on its own HTTP
// exchange; the id counter and the session id are the only shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/http.h"
#include "base/lines.h"
#include "base/mutex.h"
#include "harness/mcp/client.h"
#include "harness/mcp/protocol.h"

namespace harness::mcp {

class HttpTransport final : public Transport {
 public:
  static constexpr std::chrono::seconds kRequestLimit{60};
  static constexpr std::size_t kMaxEvent = 8 << 20;  // one event's data; larger ones are dropped

  HttpTransport(std::string endpoint, std::string token) : endpoint_(std::move(endpoint)), token_(std::move(token)) {}

  quillo::base::Result<std::optional<quillo::base::Json>> Call(const quillo::base::Context& ctx, std::string_view method,
                                                               const quillo::base::Json& params) override;
  quillo::base::Status Close() override { return quillo::base::Ok(); }
  quillo::base::Status Notify(const quillo::base::Context& ctx, std::string_view method,
                              const quillo::base::Json& params) override;

 private:
  quillo::base::HttpRequest Request(std::string body) const;
  void KeepSession(const quillo::base::HttpResponse& res);

  const std::string endpoint_;
  const std::string token_;
  std::atomic<std::int64_t> next_id_{0};
  mutable quillo::base::Mutex session_mu_;
  std::string session_id_ GUARDED_BY(session_mu_);
};

// Makes a transport for `url` and runs the handshake over it with the caller's context.
// Fails with "远程插件 URL 为空" for an empty address and refuses a token bound for plain
// HTTP to another machine.
quillo::base::Result<std::unique_ptr<Client>> DialHTTP(const quillo::base::Context& ctx, const std::string& url,
                                                       const std::string& token);

// The answer with id `id` in a server-sent-event body; "mcp: SSE 流在收到响应前结束" when
// the body holds none. Exposed for the tests of the event reader.
class SseReader {
 public:
  explicit SseReader(std::int64_t id);
  // Feeds body bytes; true once the answer has been found.
  bool Feed(std::string_view chunk);
  // The end of the body: the last line and event are handled, then the outcome.
  quillo::base::Result<std::optional<quillo::base::Json>> Finish();

 private:
  void OnLine(std::string_view line, bool cut);
  void EndEvent();

  std::int64_t id_;
  quillo::base::LineSplitter lines_;
  std::string data_;
  bool has_data_ = false;
  bool oversized_ = false;
  std::optional<RpcResponse> answer_;
};

}  // namespace harness::mcp
