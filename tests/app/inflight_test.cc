/*
 * Checks the registry of cancellable operations and the line throttle through what their callbacks
 * record. The registry tests reuse one id to see which callback a cancel reaches and which token
 * may remove it. Two throttle tests drive time through FakeClock, and one runs on the default
 * clock; Sink locks its lines because deliveries may come from another thread than the one reading
 * them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/inflight_registry.h"
#include "app/line_throttle.h"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;

TEST(InflightRegistryTest, CancelCallsLatestAndIgnoresUnknown) {
  InflightRegistry reg;
  int first = 0, second = 0;
  reg.Cancel("never");  // nothing registered: no effect
  reg.Register("op", [&] { first++; });
  reg.Register("op", [&] { second++; });
  reg.Cancel("op");
  reg.Cancel("op");  // entry stays until unregistered
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 2);
}

TEST(InflightRegistryTest, ReusedIdSurvivesFirstOperationsEnd) {
  InflightRegistry reg;
  int second = 0;
  auto t1 = reg.Register("pull", [] {});
  auto t2 = reg.Register("pull", [&] { second++; });
  // `t1` is stale once the id is registered again, so this must leave the second entry in place
  // for the cancel that follows.
  reg.Unregister("pull", t1);  // the first operation ends late
  reg.Cancel("pull");
  EXPECT_EQ(second, 1);
  reg.Unregister("pull", t2);
  reg.Cancel("pull");
  EXPECT_EQ(second, 1);
}

TEST(InflightRegistryTest, CancelThatUnregistersDoesNotDeadlock) {
  InflightRegistry reg;
  InflightRegistry::Token token = 0;
  // `token` is captured by reference because Register returns it only after the callback exists.
  // The callback re-enters the registry, so Cancel would hang here if it held a non-recursive lock
  // during the call.
  token = reg.Register("x", [&] { reg.Unregister("x", token); });
  reg.Cancel("x");
  reg.Cancel("x");
}

// A clock the test moves by hand.
struct FakeClock {
  std::mutex mu;
  LineThrottle::Clock::time_point t = LineThrottle::Clock::time_point() + 1h;
  LineThrottle::Clock::time_point Now() {
    std::lock_guard l(mu);
    return t;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu);
    t += d;
  }
};

struct Sink {
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard l(mu);
    lines.push_back(s);
  }
  std::vector<std::string> Get() {
    std::lock_guard l(mu);
    return lines;
  }
};

TEST(LineThrottleTest, FirstAtOnceThenOnlyNewestAfterInterval) {
  FakeClock clock;
  Sink sink;
  LineThrottle th([&](const std::string& s) { sink.Add(s); }, [&] { return clock.Now(); });
  th.Offer("a");
  clock.Advance(3ms);
  th.Offer("b");
  clock.Advance(3ms);
  th.Offer("c");
  EXPECT_EQ(sink.Get(), std::vector<std::string>({"a"}));
  clock.Advance(100ms);
  // Polls for up to about a second of real time: no further Offer is made, so the throttle must
  // deliver "c" by itself. "b" was replaced while it waited.
  for (int i = 0; i < 100 && sink.Get().size() < 2; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(sink.Get(), std::vector<std::string>({"a", "c"}));
  th.Close();
  EXPECT_EQ(sink.Get().size(), 2u);  // nothing pending: close emits nothing
}

TEST(LineThrottleTest, CloseDeliversPendingExactlyOnce) {
  FakeClock clock;
  Sink sink;
  LineThrottle th([&](const std::string& s) { sink.Add(s); }, [&] { return clock.Now(); });
  th.Offer("1");
  // The fake clock never moves, so "2" stays pending until the first Close delivers it; the second
  // must add nothing.
  th.Offer("2");
  th.Close();
  th.Close();
  EXPECT_EQ(sink.Get(), std::vector<std::string>({"1", "2"}));
}

TEST(LineThrottleTest, ConcurrentOffersLeaveInOrderAndLastArrives) {
  Sink sink;
  std::atomic<int> inside{0};
  bool overlap = false;
  LineThrottle th([&](const std::string& s) {
    // A count above zero on entry means that another delivery is still running.
    if (inside.fetch_add(1) != 0) overlap = true;
    sink.Add(s);
    inside.fetch_sub(1);
  });
  std::thread a([&] {
    for (int i = 0; i < 2000; i++) th.Offer(std::to_string(i));
  });
  a.join();
  th.Close();
  auto lines = sink.Get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "1999");
  EXPECT_FALSE(overlap);
  // Numbers may be skipped, as newer lines replace waiting ones, but a repeat or a step back
  // fails.
  for (size_t i = 1; i < lines.size(); i++) EXPECT_LT(std::stoi(lines[i - 1]), std::stoi(lines[i]));
}

}  // namespace
}  // namespace quillo::app
