/*
 * Estimates token counts from text and accumulates time and token totals over completed rounds.
 * Each round goes in through AddRound, which takes the endpoint's counts when they are usable and
 * the caller's estimates otherwise. Snapshot copies the totals under the same lock and derives
 * averages and percentages from them, so its values belong together.
 */
#include "harness/llm/usage.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/utf8.h"

namespace harness::llm {

namespace {

using Range = std::pair<char32_t, char32_t>;

// The Han, Hiragana and Katakana script ranges of the Unicode tables, sorted.
constexpr Range kCjkScripts[] = {
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x3005, 0x3005},   {0x3007, 0x3007},
    {0x3021, 0x3029},   {0x3038, 0x303B},   {0x3041, 0x3096},   {0x309D, 0x309F},   {0x30A1, 0x30FA},
    {0x30FD, 0x30FF},   {0x31F0, 0x31FF},   {0x32D0, 0x32FE},   {0x3300, 0x3357},   {0x3400, 0x4DBF},
    {0x4E00, 0x9FFF},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},   {0xFF66, 0xFF6F},   {0xFF71, 0xFF9D},
    {0x16FE2, 0x16FE3}, {0x16FF0, 0x16FF1}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152}, {0x1B155, 0x1B155}, {0x1B164, 0x1B167},
    {0x1F200, 0x1F200}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739}, {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1},
    {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D}, {0x30000, 0x3134A}, {0x31350, 0x323AF},
};

// Finds the first range starting after c and steps back to the only one that can hold it, which
// requires the table to stay sorted and free of overlaps. For U+3042 that is 0x3041–0x3096, a
// match; for U+3000 it is 0x2F00–0x2FD5, which ends too early.
bool IsCjk(char32_t c) {
  auto it = std::upper_bound(std::begin(kCjkScripts), std::end(kCjkScripts), c,
                             [](char32_t v, const Range& r) { return v < r.first; });
  // Characters below the first range have no predecessor to step back to.
  if (it == std::begin(kCjkScripts)) return false;
  --it;
  return c <= it->second;
}

// Kept as two sums so that several pieces can be added before the division by four.
struct RuneCounts {
  std::int64_t cjk = 0;
  std::int64_t other = 0;
};

void CountRunes(std::string_view text, RuneCounts& n) {
  for (std::size_t i = 0; i < text.size();) {
    auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {  // ASCII is never Han, Hiragana or Katakana
      // Only the space is skipped; tabs and line breaks count as other characters.
      if (byte != ' ') ++n.other;
      ++i;
      continue;
    }
    auto [c, size] = quillo::base::DecodeRune(text, i);
    // The loop ends only if DecodeRune reports a size of at least 1, also for malformed bytes.
    i += size;
    if (IsCjk(c)) {
      ++n.cjk;
    } else {
      ++n.other;
    }
  }
}

}  // namespace

std::int64_t EstimateTokens(std::string_view text) { return EstimateTokens({text}); }

std::int64_t EstimateTokens(std::initializer_list<std::string_view> pieces) {
  RuneCounts n;
  for (std::string_view p : pieces) CountRunes(p, n);
  // Two Han characters, a space and "world" give 2 + 5/4 = 3. Pieces "ab" and "cd" give 4/4 = 1,
  // where separate estimates would give 0.
  return n.cjk + n.other / 4;
}

// Counts message text plus tool-call names and arguments, each rounded down on its own; content
// parts and reasoning add nothing.
std::int64_t EstimateMessagesTokens(const std::vector<Message>& messages) {
  std::int64_t n = 0;
  for (const auto& m : messages) {
    n += EstimateTokens(m.content);
    for (const auto& c : m.tool_calls) n += EstimateTokens(c.function.name) + EstimateTokens(c.function.arguments);
  }
  return n;
}

void UsageStats::AddRound(std::chrono::nanoseconds total, std::chrono::nanoseconds first_output,
                          const std::optional<Usage>& usage, std::int64_t prompt_estimate,
                          std::int64_t completion_estimate) {
  quillo::base::MutexLock lock(&mu_);
  ++rounds_;
  llm_time_ += total;
  first_total_ += first_output;
  ++first_n_;
  // A usage record with both counts at zero is treated as missing, and the estimates are used.
  if (usage && (usage->prompt_tokens > 0 || usage->completion_tokens > 0)) {
    usage_seen_ = true;
    prompt_tok_ += usage->prompt_tokens;
    // Holds reported prompt tokens only, as the base of the cache percentage. With 1000 reported,
    // 250 of them cached, and 500 estimated in another round, the share is 25 %, not 16 %.
    prompt_usage_ += usage->prompt_tokens;
    completion_tok_ += usage->completion_tokens;
    if (usage->cached_tokens) cached_tok_ += *usage->cached_tokens;
  } else {
    prompt_tok_ += prompt_estimate;
    completion_tok_ += completion_estimate;
  }
}

StatsSnapshot UsageStats::Snapshot() const {
  quillo::base::MutexLock lock(&mu_);
  StatsSnapshot s;
  s.rounds = rounds_;
  s.llm_time = llm_time_;
  s.prompt_tokens = prompt_tok_;
  s.completion_tokens = completion_tok_;
  s.cached_tokens = cached_tok_;
  s.usage_seen = usage_seen_;
  if (first_n_ > 0) s.first_token_avg = first_total_ / first_n_;
  // Time left after the first output, over all rounds: 10 s in total with 4 s of waiting gives 6
  // s. It is held at zero should the waiting exceed the total.
  s.generation_time = std::max(llm_time_ - first_total_, std::chrono::nanoseconds{0});
  // Multiplying before dividing keeps the integer result from falling to 0 for shares below 100 %.
  if (usage_seen_ && prompt_usage_ > 0) s.cache_pct = static_cast<int>(cached_tok_ * 100 / prompt_usage_);
  return s;
}

std::int64_t StatsSnapshot::TokPerSec() const {
  double secs = std::chrono::duration<double>(generation_time).count();
  // Avoids dividing by zero when no generation time was measured. Otherwise the rate is rounded
  // down: 100 tokens in 3 s give 33.
  if (secs <= 0 || completion_tokens <= 0) return 0;
  return static_cast<std::int64_t>(static_cast<double>(completion_tokens) / secs);
}

}  // namespace harness::llm
