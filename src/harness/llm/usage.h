// Usage totals of one client's streamed completions, with a character-based token estimate
// where the endpoint reports none.
//
// UsageStats is safe to use from several threads (one lock); StatsSnapshot is a plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "harness/llm/message.h"

namespace harness::llm {

// The endpoint's "usage" record.
struct Usage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::optional<std::int64_t> cached_tokens{};  // present when "prompt_tokens_details" was

  bool operator==(const Usage&) const = default;
};

struct StatsSnapshot {
  int rounds = 0;
  std::chrono::nanoseconds llm_time{0};
  std::chrono::nanoseconds first_token_avg{0};
  std::chrono::nanoseconds generation_time{0};
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t cached_tokens = 0;
  bool usage_seen = false;
  int cache_pct = 0;

  std::int64_t TokPerSec() const;
};

// Han, Hiragana and Katakana characters count one each; the other characters except the
// blank, together, one per four.
std::int64_t EstimateTokens(std::string_view text);
// The estimate of the pieces joined, without joining them (each piece valid UTF-8 on its own).
std::int64_t EstimateTokens(std::initializer_list<std::string_view> pieces);
std::int64_t EstimateMessagesTokens(const std::vector<Message>& messages);

class UsageStats {
 public:
  void AddRound(std::chrono::nanoseconds total, std::chrono::nanoseconds first_output, const std::optional<Usage>& usage,
                std::int64_t prompt_estimate, std::int64_t completion_estimate);
  StatsSnapshot Snapshot() const;

 private:
  mutable quillo::base::Mutex mu_;
  int rounds_ GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds llm_time_ GUARDED_BY(mu_){0};
  std::chrono::nanoseconds first_total_ GUARDED_BY(mu_){0};
  int first_n_ GUARDED_BY(mu_) = 0;
  std::int64_t prompt_tok_ GUARDED_BY(mu_) = 0;
  std::int64_t prompt_usage_ GUARDED_BY(mu_) = 0;
  std::int64_t cached_tok_ GUARDED_BY(mu_) = 0;
  std::int64_t completion_tok_ GUARDED_BY(mu_) = 0;
  bool usage_seen_ GUARDED_BY(mu_) = false;
};

}  // namespace harness::llm
