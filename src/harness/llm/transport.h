// The HTTP steps the model client shares between whole and streamed completions.
//
// Thread safety: free functions; any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace harness::llm::internal {

inline constexpr std::size_t kMaxWholeBody = 32u << 20;  // 33,554,432 bytes
inline constexpr std::size_t kMaxModelsBody = 4u << 20;

struct Fetched {
  long status = 0;
  std::string content_type;
  std::string body;
};

// Sends `req` and collects at most `cap` bytes of the body, silently cutting the rest.
// Failures before the response headers read "call api: …", later ones "read response: …".
quillo::base::Result<Fetched> FetchCapped(const quillo::base::Context& ctx, const quillo::base::HttpRequest& req,
                                          std::size_t cap);

// A request to `url` with the bearer key and the response-header limit; "build request: …"
// for an unusable address.
quillo::base::Result<quillo::base::HttpRequest> NewRequest(std::string method, const std::string& url,
                                                           const std::string& api_key,
                                                           std::chrono::milliseconds header_timeout);

// Raised by a body callback to stop reading early without it counting as a failure.
extern const quillo::base::Error kStopReading;

}  // namespace harness::llm::internal
