// HTTP client on libcurl.
//
// Bodies can be streamed to a callback or collected with a cap; a cancelled Context aborts
// the transfer promptly (the transfer is polled with a short wake-up, not only at the next
// progress tick). Redirects are not followed unless asked; followed ones stop after 5, never
// lead from HTTPS to plain HTTP (plain HTTP only from loopback to loopback), and a hop to
// another origin never carries credential headers (Authorization, API keys, cookies).
//
// Thread safety: each call is independent; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::base {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};          // whole request; 0 = none beyond the Context
  std::chrono::milliseconds connect_timeout{30000};
  // From the start of each hop until the response headers are in; 0 = none. Past it the
  // call fails with "http: timeout awaiting response headers".
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds stall_timeout{0};    // fail when no body byte came for this long; 0 = never
  bool follow_redirects = false;
  std::size_t max_body = 64 << 20;               // collected bodies past this fail
  bool cut_body = false;  // instead: keep the first max_body bytes, read no further, no error
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case
  std::string body;  // empty when streamed
  std::string Header(std::string_view name) const;  // first match, case-insensitive
};

// Collects the body (fails with "http: response body too large" past max_body).
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// Streams the body: on_headers runs once with status and headers before the first chunk
// (returning an error aborts); on_data gets each chunk as it arrives (an error aborts and is
// returned).
Result<HttpResponse> HttpStream(const Context& ctx, const HttpRequest& req,
                                const std::function<Status(const HttpResponse&)>& on_headers,
                                const std::function<Status(std::string_view)>& on_data);

// The parts of an absolute http(s) address, as libcurl reads it (host lower-case, without
// IPv6 brackets; port the scheme's default when none is written).
struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};
Result<UrlParts> ParseUrl(std::string_view url);
// Go's url.QueryEscape and QueryUnescape: unreserved bytes kept, blanks as "+", the rest
// %XX; unescaping reads "+" as a blank and fails on a broken escape.
std::string QueryEscape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);

// "localhost", 127.0.0.0/8 and ::1: names that never leave this machine.
bool IsLoopbackHost(std::string_view host);

}  // namespace quillo::base
