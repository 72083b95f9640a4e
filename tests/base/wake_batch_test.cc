/*
 * Checks that wakes asked for inside nested batches are held until the outermost one ends and then
 * run without repeats, and that a batch leaves another thread's wakes alone.
 */
#include "base/wake_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace quillo::base {
namespace {

TEST(WakeBatchTest, WakesWaitForTheOutermostBatchAndRunOnceEach) {
  std::string ran;
  const std::function<void()> a = [&] { ran += "a"; }, b = [&] { ran += "b"; };
  WakeBatch::Wake(a);
  EXPECT_EQ(ran, "a");  // no batch: at once
  {
    WakeBatch outer;
    WakeBatch::Wake(b);
    {
      WakeBatch inner;
      WakeBatch::Wake(a);
      WakeBatch::Wake(b);
    }
    WakeBatch::Wake(a);
    EXPECT_EQ(ran, "a");
  }
  // b was held before a, so the release adds "ba" to the first "a".
  EXPECT_EQ(ran, "aba");  // in the order first asked for
  WakeBatch::Wake(b);
  EXPECT_EQ(ran, "abab");
}

TEST(WakeBatchTest, ABatchHoldsOnlyItsOwnThreadsWakes) {
  int ran = 0;
  const std::function<void()> wake = [&] { ++ran; };
  WakeBatch batch;
  std::thread([&] { WakeBatch::Wake(wake); }).join();
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace quillo::base
