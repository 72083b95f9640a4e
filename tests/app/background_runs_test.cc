#include "app/background_runs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace quillo::app {
namespace {

using namespace std::chrono_literals;

// A run that is slow to notice its cancel must still have ended when the owner is gone:
// its thread unregisters and erases itself from the object being destroyed.
TEST(BackgroundRunsTest, DestructorWaitsPastTheDrainLimitForSlowRuns) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  {
    BackgroundRuns runs(5ms);
    runs.Start("slow", [ended](const base::Context& ctx) {
      ctx.Wait();
      std::this_thread::sleep_for(200ms);  // stands for a run slow to unwind
      ended->store(true);
    });
  }
  EXPECT_TRUE(ended->load());
}

TEST(BackgroundRunsTest, CancelAllGivesUpAtTheDrainLimit) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  BackgroundRuns runs(20ms);
  runs.Start("stuck", [release](const base::Context&) {
    while (!release->load()) std::this_thread::sleep_for(1ms);
  });
  auto begin = std::chrono::steady_clock::now();
  runs.CancelAll();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  release->store(true);
}

TEST(BackgroundRunsTest, CancelEndsOnlyTheRunUnderItsId) {
  auto a_done = std::make_shared<std::atomic<bool>>(false);
  auto b_cancelled = std::make_shared<std::atomic<bool>>(false);
  BackgroundRuns runs;
  runs.Start("a", [a_done](const base::Context& ctx) {
    (void)ctx.WaitFor(std::chrono::seconds(10));
    a_done->store(true);
  });
  runs.Start("b", [b_cancelled](const base::Context& ctx) {
    b_cancelled->store(ctx.WaitFor(std::chrono::seconds(10)));
  });
  runs.Cancel("b");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!b_cancelled->load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(b_cancelled->load());
  EXPECT_FALSE(a_done->load());
}

}  // namespace
}  // namespace quillo::app
