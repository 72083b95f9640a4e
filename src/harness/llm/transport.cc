/*
 * Prepares authorised HTTP requests and reads response bodies up to a size cap. A body callback
 * ends a transfer early by returning kStopReading, which FetchCapped, like the streaming client,
 * turns back into success.
 */
#include "harness/llm/transport.h"

#include <chrono>

namespace harness::llm::internal {

using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::HttpRequest;
using quillo::base::HttpResponse;
using quillo::base::Result;
using quillo::base::Status;

const Error kStopReading("stop reading");

Result<HttpRequest> NewRequest(std::string method, const std::string& url, const std::string& api_key,
                               std::chrono::milliseconds header_timeout) {
  // Iterating as unsigned char matters: as signed values, bytes from 0x80 up would be negative and
  // fail the < 0x20 test. A URL containing a line break is rejected before it can reach the
  // request.
  for (unsigned char c : url) {
    if (c < 0x20 || c == 0x7F || c == ' ') return Fail(Error::Wrap("build request", Error("invalid control character or blank in URL")));
  }
  HttpRequest req;
  req.method = std::move(method);
  req.url = url;
  req.headers.emplace_back("Authorization", "Bearer " + api_key);
  // The TLS handshake gets 30 s; there is no overall limit: a call ends through its context.
  req.connect_timeout = std::chrono::seconds(30);
  req.timeout = std::chrono::milliseconds(0);
  req.header_timeout = header_timeout;
  // A redirect comes back as its own status, so a streamed call answered with 302 ends as "api
  // error 302: …".
  req.follow_redirects = false;
  return req;
}

// Any HTTP status counts as success here; the caller has to check out.status.
Result<Fetched> FetchCapped(const quillo::base::Context& ctx, const HttpRequest& req, std::size_t cap) {
  Fetched out;
  bool headers_seen = false;
  auto r = quillo::base::HttpStream(
      ctx, req,
      [&](const HttpResponse& resp) -> Status {
        headers_seen = true;
        out.status = resp.status;
        out.content_type = resp.Header("content-type");
        return {};
      },
      [&](std::string_view chunk) -> Status {
        // With a cap of 10 and 8 bytes held, a chunk of 5 adds 2 and stops the read. A body of
        // exactly cap bytes stops the same way, so the result does not tell whether anything was
        // cut.
        std::size_t room = cap - out.body.size();
        out.body.append(chunk.substr(0, room));
        if (out.body.size() >= cap) return std::unexpected(kStopReading);
        return {};
      });
  if (!r && !r.error().Is(kStopReading)) {
    return Fail(Error::Wrap(headers_seen ? "read response" : "call api", r.error()));
  }
  return out;
}

}  // namespace harness::llm::internal
