// One configured OpenAI-compatible chat endpoint: whole completions (Chat), the model list
// (Models) and streamed completions with retries (ChatStream), plus the usage totals of the
// streamed calls.
//
// Thread safety: one Client may serve several calls at once (an agent and its sub-agents
// share one). SetCacheKey, SetReasoningEffort and SetSleeper are plain fields: set them
// before the client is shared. Stream hooks run on the calling thread, in stream order, and
// never after ChatStream has returned.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "harness/llm/message.h"
#include "harness/llm/tool.h"
#include "harness/llm/usage.h"

namespace harness::llm {

struct Config {
  std::string provider{};  // optional display prefix of the model
  std::string base_url{};  // "/chat/completions" and "/models" lie under it
  std::string api_key{};
  std::string model{};
  // How long a call waits for the response headers once sent; tests shorten it.
  std::chrono::milliseconds header_timeout{std::chrono::minutes(30)};
};

// (index, call id so far, tool name so far, this fragment's arguments piece)
using ToolArgsHook = std::function<void(int, const std::string&, const std::string&, std::string_view)>;

struct StreamHooks {
  std::function<void(std::string_view)> content{};
  std::function<void(std::string_view)> reasoning{};
  ToolArgsHook tool_args{};
};

// The pause between streaming attempts; tests replace it so retries do not wait.
using Sleeper = std::function<void(std::chrono::milliseconds)>;

class Client {
 public:
  explicit Client(Config cfg);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Model() const { return cfg_.model; }
  // "provider/model" when both are set, else the model.
  std::string ModelRef() const;
  const Config& config() const { return cfg_; }

  void SetCacheKey(std::string key) { cache_key_ = std::move(key); }
  const std::string& CacheKey() const { return cache_key_; }
  void SetReasoningEffort(std::string effort) { effort_ = std::move(effort); }
  void SetSleeper(Sleeper sleeper) { sleeper_ = std::move(sleeper); }

  StatsSnapshot Stats() const { return stats_.Snapshot(); }

  // One whole completion; one attempt, no statistics.
  quillo::base::Result<Message> Chat(const quillo::base::Context& ctx, const std::vector<Message>& messages,
                                     const std::vector<Tool>& tools);
  // The endpoint's model ids, sorted.
  quillo::base::Result<std::vector<std::string>> Models(const quillo::base::Context& ctx);
  // A streamed completion, repeated (at most 10 more times) while nothing has been shown.
  quillo::base::Result<Message> ChatStream(const quillo::base::Context& ctx, const std::vector<Message>& messages,
                                           const std::vector<Tool>& tools, const StreamHooks& hooks);

  // The request body (exposed for tests of its exact form).
  std::string RequestBody(const std::vector<Message>& messages, const std::vector<Tool>& tools, bool stream,
                          bool stream_options) const;

 private:
  struct Attempt;
  quillo::base::Result<Message> StreamOnce(const quillo::base::Context& ctx, const std::vector<Message>& messages,
                                           const std::vector<Tool>& tools, const StreamHooks& hooks,
                                           bool& output_seen);
  std::string Url(std::string_view path) const;

  const Config cfg_;
  UsageStats stats_;
  std::string cache_key_{};
  std::string effort_{};
  Sleeper sleeper_;
};

std::shared_ptr<Client> NewClient(Config cfg);
std::shared_ptr<Client> NewClient(std::string provider, std::string base_url, std::string api_key, std::string model);

// Reads a whole reply: its first choice's message with the finish reason, the usage record
// when present. Errors: "decode response: …", "api error: …", "api returned no choices".
struct WholeReply {
  Message message;
  std::optional<Usage> usage{};
};
quillo::base::Result<WholeReply> ParseWhole(std::string_view body);

// The text when at most n bytes, else its first n bytes and "...".
std::string Truncate(std::string_view text, std::size_t n);

}  // namespace harness::llm
