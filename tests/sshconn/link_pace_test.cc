// The bulk budget follows the link: a fast one soon gets the whole pipeline, a slow one
// keeps little queued ahead of other requests, and a pause does not shrink what was learnt.
#include "sshconn/link_pace.h"

#include <gtest/gtest.h>

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using Clock = LinkPace::Clock;

// Feeds answers of `chunk` bytes at `rate` bytes per second for `span`, round trip `rtt`.
void Feed(LinkPace& pace, Clock::time_point& now, double rate, std::size_t chunk, Clock::duration rtt,
         Clock::duration span) {
  const auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(chunk / rate));
  for (auto end = now + span; now < end; now += step) {
    pace.RoundTrip(rtt);
    pace.Delivered(chunk, now);
  }
}

TEST(LinkPaceTest, BudgetFollowsTheLinksRateAndRoundTrip) {
  struct Case {
    const char* link;
    double rate;
    Clock::duration rtt;
    std::size_t at_least, at_most;
  } cases[] = {
      {"loopback", 400e6, 200us, LinkPace::kMaxBudget, LinkPace::kMaxBudget},
      {"a continent away", 20e6, 150ms, LinkPace::kMaxBudget, LinkPace::kMaxBudget},
      {"a crawling line", 100e3, 5ms, LinkPace::kMinBudget, LinkPace::kMinBudget},
      {"slow and far", 100e3, 400ms, 80'000, 90'000},
  };
  for (const Case& c : cases) {
    LinkPace pace;
    Clock::time_point now{};
    EXPECT_EQ(pace.Budget(), LinkPace::kMinBudget) << c.link << ": before anything is known";
    Feed(pace, now, c.rate, 32 * 1024, c.rtt, 2s);
    EXPECT_GE(pace.Budget(), c.at_least) << c.link;
    EXPECT_LE(pace.Budget(), c.at_most) << c.link;
    const std::size_t learnt = pace.Budget();
    now += 30s;  // nothing asked meanwhile
    pace.Delivered(32 * 1024, now);
    EXPECT_EQ(pace.Budget(), learnt) << c.link << ": a pause is not the link slowing down";
  }
}

TEST(LinkPaceTest, ChunksShrinkOnASlowLinkButNeverBelowTheFloor) {
  LinkPace pace;
  Clock::time_point now{};
  EXPECT_EQ(pace.Chunk(255 * 1024), LinkPace::kMinChunk);
  Feed(pace, now, 400e6, 32 * 1024, 200us, 1s);
  EXPECT_EQ(pace.Chunk(255 * 1024), 255u * 1024);
  EXPECT_EQ(pace.Chunk(4 * 1024), 4u * 1024);  // a server's smaller limit wins
}

}  // namespace
}  // namespace quillo::sshconn
