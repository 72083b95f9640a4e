/*
 * Checks the token estimate and the running statistics kept over model rounds, using fixed inputs
 * and exact results. Rounds go into one UsageStats object through AddRound, and Snapshot then
 * gives the totals, averages and rates that are compared.
 */
#include "harness/llm/usage.h"

#include <gtest/gtest.h>

namespace harness::llm {
namespace {

using std::chrono::milliseconds;

TEST(EstimateTokensTest, ScriptsAndOtherText) {
  struct Case {
    const char* text;
    std::int64_t want;
  };
  Case cases[] = {
      {"\u4e00\u4e8c\u4e09\u56db\u4e94\u516d\u4e03\u516b\u4e5d\u5341abcdefgh  ", 12},  // ten Han, eight letters, two blanks
      {"\u3072\u3089\u304c\u306a", 4},                                            // Hiragana
      {"\u30ab\u30bf\u30ab\u30ca", 4},                                            // Katakana
      {"a b c", 0},                                                               // blanks not counted: 3/4
      {"tab\tand\nline", 3},                                                      // 12 others
      {"\xff\xfe\xfd\xfc", 1},                                                    // invalid bytes count one each
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;

  // Content wins over content_parts, and reasoning adds nothing. The sum is 2 for the eight
  // letters, 1 for "read" and 3 for the twelve characters of the arguments.
  std::vector<Message> msgs = {
      Message{.role = "user", .content = "abcdefgh", .content_parts = {TextPart("ignored text here")}},
      Message{.role = "assistant",
              .reasoning = "not counted at all",
              .tool_calls = {ToolCall{.id = "1", .type = "function", .function = {"read", "{\"path\":\"x\"}"}}}},
  };
  EXPECT_EQ(EstimateMessagesTokens(msgs), 2 + 1 + 3);
}

TEST(UsageStatsTest, ReportedAndEstimatedRounds) {
  UsageStats fresh;
  StatsSnapshot zero = fresh.Snapshot();
  EXPECT_EQ(zero.rounds, 0);
  EXPECT_FALSE(zero.usage_seen);
  // No generation time has been recorded yet, so the rate must come out as 0 instead of dividing
  // by zero.
  EXPECT_EQ(zero.TokPerSec(), 0);
  EXPECT_EQ(zero.first_token_avg.count(), 0);

  UsageStats st;
  st.AddRound(milliseconds(1000), milliseconds(200), Usage{100, 50, 40}, 7, 9);
  st.AddRound(milliseconds(500), milliseconds(500), std::nullopt, 30, 20);  // no output: all first-output time
  st.AddRound(milliseconds(100), milliseconds(100), Usage{0, 0, 5}, 11, 13);  // zero usage counts as none
  StatsSnapshot s = st.Snapshot();
  EXPECT_EQ(s.rounds, 3);
  EXPECT_EQ(s.prompt_tokens, 100 + 30 + 11);
  EXPECT_EQ(s.completion_tokens, 50 + 20 + 13);
  EXPECT_EQ(s.cached_tokens, 40);
  EXPECT_TRUE(s.usage_seen);
  // The percentage is 40 cached of the 100 reported prompt tokens; dividing by all 141, estimates
  // included, would give 28.
  EXPECT_EQ(s.cache_pct, 40);
  EXPECT_EQ(s.llm_time, milliseconds(1600));
  EXPECT_EQ(s.first_token_avg, std::chrono::nanoseconds(800000000 / 3));
  // Generation time is total less first-output time: 800 + 0 + 0 ms. All 83 completion tokens are
  // divided by it, giving 103 in whole numbers.
  EXPECT_EQ(s.generation_time, milliseconds(800));
  EXPECT_EQ(s.TokPerSec(), 83 * 1000 / 800);
}

}  // namespace
}  // namespace harness::llm
