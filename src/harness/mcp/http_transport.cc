/*
 * Carries each message in its own POST and reads the answer while it streams in. Call builds the
 * request, lets the header callback choose between an event stream and a plain body, and feeds the
 * chunks to an SseReader or to a capped buffer. Both ways end in DecodeResponse and Outcome. A
 * callback that has read enough returns the Stop error, which Call and Notify tell apart from real
 * transfer failures. The session id kept from one answer goes into the requests built after it.
 */
#include "harness/mcp/http_transport.h"

#include "base/format.h"

namespace harness::mcp {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kMaxJsonAnswer = 64 << 20;
constexpr std::size_t kSnippet = 512;

// Ends a transfer early from a body callback: enough has been read.
const qb::Error& Stop() {
  static const qb::Error stop("mcp: enough read");
  return stop;
}

}  // namespace

// The splitter's callback holds `this`, so a reader must stay at the address where it was built.
SseReader::SseReader(std::int64_t id)
    : id_(id), lines_(HttpTransport::kMaxEvent, [this](std::string_view line, bool cut) { OnLine(line, cut); }) {}

void SseReader::OnLine(std::string_view line, bool cut) {
  if (answer_) return;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  // A blank line ends an event. A cut line that trims to nothing is only part of a longer one, so
  // it must not count as blank.
  if (line.empty() && !cut) {
    EndEvent();
    return;
  }
  if (!line.starts_with("data:")) return;
  // An oversized event is marked, not reported: its further data lines are skipped until EndEvent
  // clears the mark, and the following events are read normally.
  if (cut || data_.size() + line.size() > HttpTransport::kMaxEvent) oversized_ = true;
  if (oversized_) return;
  // Data lines of one event are joined with a newline: "data: {" and "data: }" give "{\n}". The
  // flag, not the text's length, tells whether a line came before, so an empty first data line
  // still counts.
  if (has_data_) data_ += '\n';
  data_.append(qb::TrimSpace(line.substr(5)));
  has_data_ = true;
}

void SseReader::EndEvent() {
  if (has_data_ && !oversized_) {
    auto msg = DecodeResponse(data_);
    // The server may send its own requests and notifications on the same stream, so a message with
    // a method is passed over even if its id matches. Call counts ids from 1, so a message without
    // an id (0) never matches.
    if (msg && msg->method.empty() && msg->id == id_) answer_ = std::move(*msg);
  }
  data_.clear();
  has_data_ = false;
  oversized_ = false;
}

bool SseReader::Feed(std::string_view chunk) {
  lines_.Feed(chunk);
  return answer_.has_value();
}

qb::Result<std::optional<qb::Json>> SseReader::Finish() {
  if (!answer_) {
    // The body may end without a closing blank line. The splitter is flushed first, because its
    // last line may still belong to the event that EndEvent then closes.
    lines_.Finish();
    EndEvent();
  }
  if (!answer_) return qb::Fail("mcp: SSE 流在收到响应前结束");
  return Outcome(std::move(*answer_));
}

qb::HttpRequest HttpTransport::Request(std::string body) const {
  qb::HttpRequest req;
  req.method = "POST";
  req.url = endpoint_;
  req.body = std::move(body);
  req.timeout = kRequestLimit;
  req.headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", std::string(kProtocolVersion)},
  };
  if (!token_.empty()) req.headers.emplace_back("Authorization", "Bearer " + token_);
  qb::MutexLock lock(&session_mu_);
  if (!session_id_.empty()) req.headers.emplace_back("Mcp-Session-Id", session_id_);
  return req;
}

void HttpTransport::KeepSession(const qb::HttpResponse& res) {
  std::string id = res.Header("mcp-session-id");
  // An answer without the header leaves the earlier session id in force.
  if (id.empty()) return;
  qb::MutexLock lock(&session_mu_);
  session_id_ = std::move(id);
}

qb::Result<std::optional<qb::Json>> HttpTransport::Call(const qb::Context& ctx, std::string_view method,
                                                        const qb::Json& params) {
  std::int64_t id = ++next_id_;
  if (auto url = qb::ParseUrl(endpoint_); !url) return qb::Fail(url.error());
  qb::HttpRequest req = Request(EncodeRequest(id, method, params));

  qb::HttpResponse head;
  bool have_head = false;
  bool sse = false;
  SseReader events(id);
  std::string body;
  auto on_headers = [&](const qb::HttpResponse& r) -> qb::Status {
    head = r;
    have_head = true;
    KeepSession(r);
    sse = r.status == 200 && r.Header("content-type").starts_with("text/event-stream");
    return qb::Ok();
  };
  auto on_data = [&](std::string_view chunk) -> qb::Status {
    if (sse) return events.Feed(chunk) ? qb::Fail(Stop()) : qb::Ok();
    std::size_t cap = head.status == 200 ? kMaxJsonAnswer : kSnippet;
    // The buffer never grows past the cap, so the subtraction cannot wrap. With a cap of 512, 500
    // bytes held and a chunk of 100, the first 12 are added and the transfer stops.
    if (body.size() + chunk.size() > cap) {
      body.append(chunk.substr(0, cap - body.size()));
      return qb::Fail(Stop());
    }
    body.append(chunk);
    return qb::Ok();
  };
  auto sent = qb::HttpStream(ctx, req, on_headers, on_data);
  std::optional<qb::Error> read_failure;
  if (!sent && !qb::Is(sent.error(), Stop())) {
    if (!have_head) return qb::Fail(qb::Error::Wrapping("请求 " + endpoint_ + ": " + sent.error().message(), sent.error()));
    read_failure = sent.error();  // the answer broke off while it was being read
  }
  // The status is judged before a read failure, so a refusal whose body broke off is still
  // reported with its HTTP status.
  if (head.status == 202) return qb::Fail("mcp: 服务端对请求 " + std::string(method) + " 返回 202（未应答）");
  if (head.status != 200) {
    return qb::Fail("mcp: HTTP " + std::to_string(head.status) + " " +
                    std::string(qb::TrimSpace(std::string_view(body).substr(0, kSnippet))));
  }
  // A stream that broke off also goes through Finish: the answer may already be there, lacking
  // only its final blank line.
  if (sse) return events.Finish();
  if (read_failure) return qb::Fail(qb::Error::Wrapping("mcp: 解析应答: " + read_failure->message(), *read_failure));
  auto msg = DecodeResponse(body);
  if (!msg) return qb::Fail(qb::Error::Wrapping("mcp: 解析应答: " + msg.error().message(), msg.error()));
  return Outcome(std::move(*msg));
}

qb::Status HttpTransport::Notify(const qb::Context& ctx, std::string_view method, const qb::Json& params) {
  if (auto url = qb::ParseUrl(endpoint_); !url) return qb::Fail(url.error());
  qb::HttpRequest req = Request(EncodeRequest(0, method, params));
  long status = 0;
  auto sent = qb::HttpStream(
      ctx, req,
      [&](const qb::HttpResponse& r) -> qb::Status {
        status = r.status;
        KeepSession(r);
        return qb::Fail(Stop());  // the body is not read
      },
      [](std::string_view) { return qb::Ok(); });
  if (!sent && !qb::Is(sent.error(), Stop())) return qb::Fail(sent.error());
  if (status < 300) return qb::Ok();
  return qb::Fail("mcp: 通知 " + std::string(method) + " 被拒绝（HTTP " + std::to_string(status) + "）");
}

qb::Result<std::unique_ptr<Client>> DialHTTP(const qb::Context& ctx, const std::string& url, const std::string& token) {
  if (url.empty()) return qb::Fail("远程插件 URL 为空");
  if (!token.empty()) {
    auto parts = qb::ParseUrl(url);
    // An address that does not parse passes this check, but Call parses it again and fails before
    // it sends the token.
    if (parts && parts->scheme != "https" && !qb::IsLoopbackHost(parts->host)) {
      return qb::Fail("远程插件 " + url + ": 令牌只经 HTTPS 发送（回环地址除外）");
    }
  }
  return Client::Dial(ctx, std::make_shared<HttpTransport>(url, token));
}

}  // namespace harness::mcp
