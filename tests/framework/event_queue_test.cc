#include "framework/event_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/wake_batch.h"

namespace quillo::framework {
namespace {

using base::Json;

TEST(EventQueueTest, BatchesInOrderWithinTheByteLimit) {
  std::atomic<int> wakes = 0;
  EventQueue q([&] { ++wakes; });
  EXPECT_EQ(q.Take(1000).data, "");
  q.Push(EventPiece("a:1:x", Json(nullptr)));
  q.Push(EventPiece("b", Json{{"k", "<v>"}}));
  q.Push(EventPiece("c", Json::array({1, 2})));
  EXPECT_EQ(wakes, 1);  // only the push that found the queue empty
  // A limit that fits two pieces, then the rest; a piece larger than the limit still goes.
  EXPECT_EQ(q.Take(50).data, "[[\"a:1:x\",null],[\"b\",{\"k\":\"\\u003cv\\u003e\"}]]");
  EXPECT_EQ(q.Take(1).data, "[[\"c\",[1,2]]]");
  EXPECT_TRUE(q.Empty());
  q.Push(EventPiece("d", Json(1)));
  EXPECT_EQ(wakes, 2);
  auto batch = base::JsonParse(q.Take(1 << 20).data);
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ((*batch)[0][0], "d");
}

// Stream pieces go raw, one binary frame per run of one stream's pieces, in emit order
// with the JSON events around them.
TEST(EventQueueTest, StreamPiecesBecomeBinaryFramesInOrder) {
  EventQueue q(nullptr);
  const std::string a = "term:a:output", b = "exec:b:output";
  q.PushBytes(a, "12");
  q.PushBytes(a, std::string("3\0\xff", 3));
  q.Push(EventPiece("x", Json(1)));
  q.PushBytes(a, "45");
  q.PushBytes(b, "67");
  q.PushBytes(b, "89");
  q.PushBytes(b, "ab");
  const auto frame = [](const std::string& name, std::string_view bytes) {
    return std::string{static_cast<char>(name.size() >> 8), static_cast<char>(name.size() & 0xff)} + name +
           std::string(bytes);
  };
  struct Want {
    std::size_t max;
    std::string data;
    bool binary;
  };
  const Want wants[] = {
      {1000, frame(a, std::string("123\0\xff", 5)), true},
      {1000, "{[[\"x\",1]]}", false},
      {1000, frame(a, "45"), true},  // a's next run, not joined across the event
      {5, frame(b, "6789"), true},   // the limit: two pieces of b
      {1, frame(b, "ab"), true},     // a piece larger than the limit still goes
  };
  for (const Want& want : wants) {
    EventQueue::Frame got = q.Take(want.max, "{", "}");
    EXPECT_EQ(got.data, want.data);
    EXPECT_EQ(got.binary, want.binary);
  }
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Take(1000).data, "");
}

// The pieces of one read, pushed inside a batch, wake the host once, after the last, and
// leave as one frame.
TEST(EventQueueTest, PiecesPushedInABatchWakeOnceAtItsEnd) {
  EventQueue* queue = nullptr;
  std::vector<std::size_t> frames;
  EventQueue q([&] { frames.push_back(queue->Take(1 << 20).data.size()); });
  queue = &q;
  {
    base::WakeBatch batch;
    for (int i = 0; i < 10; ++i) q.PushBytes("term:a:output", std::string(100, 'x'));
    EXPECT_TRUE(frames.empty());
  }
  EXPECT_EQ(frames, (std::vector<std::size_t>{2 + 13 + 1000}));
  q.PushBytes("term:a:output", "y");  // no batch: at once
  EXPECT_EQ(frames.size(), 2u);
}

TEST(EventQueueTest, PiecesAreWhatTheJsonWriterWrites) {
  const std::string texts[] = {"QUJD+/==", "", "plain text 123", "quote \" and \\", "<b>&amp;</b>",
                               "line\nbreak\x01", "ünïcödé \u2028", std::string("bad \xff utf8")};
  for (const auto& name : {std::string("term:a:b:output"), std::string("x<y>")}) {
    for (const auto& t : texts) {
      EXPECT_EQ(EventPiece(name, Json(t)), base::JsonCompact(Json::array({name, t}))) << t;
    }
    EXPECT_EQ(EventPiece(name, Json{{"k", "<"}}), base::JsonCompact(Json::array({name, Json{{"k", "<"}}})));
  }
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
    for (std::string b = q.Take(4096).data; !b.empty(); b = q.Take(4096).data) {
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
