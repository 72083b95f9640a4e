/*
 * Exercises cancellation and deadlines passed from a context to those derived from it, and the
 * callbacks that run when one ends. The last test races registration against cancellation across
 * threads.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace quillo::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithCancel();
  // The grandchild's own deadline is an hour away, so its error can only come from the cancelled
  // child.
  Context grandchild = child.WithTimeout(1h);
  child.Cancel();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Err());
  EXPECT_EQ(grandchild.Err()->message(), "context canceled");
  EXPECT_TRUE(Is(*grandchild.Err(), kCanceled));
  parent.Cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(Context::Background().Done());
}

TEST(ContextTest, DeadlineFiresAndPropagates) {
  Context ctx = Context::Background().WithTimeout(30ms);
  Context child = ctx.WithCancel();
  EXPECT_TRUE(child.Deadline().has_value());
  EXPECT_TRUE(child.WaitFor(2s));
  ASSERT_TRUE(child.Err());
  EXPECT_EQ(child.Err()->message(), "context deadline exceeded");
  // After the deadline the remaining time is zero, never negative.
  EXPECT_EQ(*ctx.Remaining(), Duration::zero());
}

// A child may shorten its parent's deadline but not extend it: 1h under 1s stays at 1s or less.
TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  Context parent = Context::Background().WithTimeout(1s);
  Context child = parent.WithTimeout(1h);
  EXPECT_LE(*child.Deadline(), *parent.Deadline());
  Context past = Context::Background().WithDeadline(Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
}

TEST(ContextTest, CallbacksRunOnceAndCanBeRemoved) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> ran{0}, removed{0};
  ctx.OnCancel([&] { ran++; });
  auto id = ctx.OnCancel([&] { removed++; });
  ctx.RemoveCallback(id);
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(removed, 0);
  // Already done: runs at once.
  EXPECT_EQ(ctx.OnCancel([&] { ran++; }), 0u);
  EXPECT_EQ(ran, 2);
}

TEST(ContextTest, ConcurrentCancelAndScopedCallbacks) {
  // Repeated rounds give different interleavings a chance.
  for (int round = 0; round < 50; round++) {
    Context ctx = Context::Background().WithCancel();
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        CancelCallback cb(ctx, [&] { hits++; });
        // The wait is on a new child, so cancelling ctx must reach children made before, during or
        // after it.
        ctx.WithCancel().Wait();
      });
    }
    std::thread([&] { ctx.Cancel(); }).join();
    for (auto& t : threads) t.join();
    // Only an upper bound holds: a thread may wake and remove its callback before it has run.
    EXPECT_LE(hits, 8);
  }
}

}  // namespace
}  // namespace quillo::base
