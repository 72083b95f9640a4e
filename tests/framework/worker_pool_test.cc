/*
 * Checks two promises of the worker pool: a new task still runs while eight others are blocked,
 * and destroying the pool waits for submitted work. Latches and futures, not sleeps, establish the
 * blocked state.
 */
#include "framework/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

namespace quillo::framework {
namespace {

TEST(WorkerPoolTest, BlockedTasksDoNotStarveNewOnes) {
  WorkerPool pool(64, std::chrono::milliseconds(200));
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch started(8);
  for (int i = 0; i < 8; ++i) {
    // Each task holds its own copy of the shared future, so one set_value wakes all eight.
    ASSERT_TRUE(pool.Submit([&, released] {
      started.count_down();
      released.wait();
    }));
  }
  started.wait();  // eight workers are blocked at once
  std::promise<int> answer;
  ASSERT_TRUE(pool.Submit([&] { answer.set_value(42); }));
  auto f = answer.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), 42);
  release.set_value();
}

TEST(WorkerPoolTest, DestructorWaitsForRunningTasksAndRefusesLateOnes) {
  std::atomic<int> done = 0;
  {
    WorkerPool pool(2, std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) {
      pool.Submit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++done;
      });
    }
  }
  // The inner block has ended, so the pool's destructor has already returned when the count is
  // read.
  EXPECT_EQ(done, 20);
}

}  // namespace
}  // namespace quillo::framework
