#include "framework/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillo::framework {
namespace {

using base::Json;

TEST(EventQueueTest, BatchesInOrderWithinTheByteLimit) {
  std::atomic<int> wakes = 0;
  EventQueue q([&] { ++wakes; });
  EXPECT_EQ(q.TakeBatch(1000), "");
  q.Push(EventPiece("a:1:x", Json(nullptr)));
  q.Push(EventPiece("b", Json{{"k", "<v>"}}));
  q.Push(EventPiece("c", Json::array({1, 2})));
  EXPECT_EQ(wakes, 1);  // only the push that found the queue empty
  // A limit that fits two pieces, then the rest; a piece larger than the limit still goes.
  EXPECT_EQ(q.TakeBatch(50), "[[\"a:1:x\",null],[\"b\",{\"k\":\"\\u003cv\\u003e\"}]]");
  EXPECT_EQ(q.TakeBatch(1), "[[\"c\",[1,2]]]");
  EXPECT_TRUE(q.Empty());
  q.Push(EventPiece("d", Json(1)));
  EXPECT_EQ(wakes, 2);
  auto batch = base::JsonParse(q.TakeBatch(1 << 20));
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)[0][0], "d");
}

TEST(EventQueueTest, ConcurrentPushersKeepEachThreadsOrder) {
  EventQueue q(nullptr);
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) q.Push(EventPiece("e", Json::array({t, i})));
    });
  }
  std::vector<int> next(kThreads, 0);
  int seen = 0;
  auto drain = [&] {
    for (std::string b = q.TakeBatch(4096); !b.empty(); b = q.TakeBatch(4096)) {
      auto list = base::JsonParse(b);
      ASSERT_TRUE(list.has_value());
      for (const auto& e : *list) {
        int t = e[1][0], i = e[1][1];
        ASSERT_EQ(i, next[t]);
        ++next[t];
        ++seen;
      }
    }
  };
  for (int rounds = 0; rounds < 1000 && seen < kThreads * kEach; ++rounds) drain();
  for (auto& t : threads) t.join();
  drain();
  EXPECT_EQ(seen, kThreads * kEach);
}

}  // namespace
}  // namespace quillo::framework
