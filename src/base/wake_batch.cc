/*
 * Counts the open batches of a thread and queues the addresses of the wakes asked for meanwhile;
 * the destructor that brings the count to zero runs them in the order they were first asked for.
 */
#include "base/wake_batch.h"

#include <algorithm>
#include <vector>

namespace quillo::base {

namespace {

struct Batches {
  int depth = 0;
  std::vector<const std::function<void()>*> waiting;
};

thread_local Batches batches;

}  // namespace

WakeBatch::WakeBatch() { batches.depth++; }

WakeBatch::~WakeBatch() {
  if (--batches.depth > 0) return;
  std::vector<const std::function<void()>*> waiting;
  // Emptied before the first wake runs, so a wake that opens a batch of its own queues into a
  // fresh list and leaves this loop alone.
  waiting.swap(batches.waiting);
  for (const auto* wake : waiting) (*wake)();
}

void WakeBatch::Wake(const std::function<void()>& wake) {
  if (batches.depth == 0) return wake();
  if (std::find(batches.waiting.begin(), batches.waiting.end(), &wake) == batches.waiting.end()) {
    batches.waiting.push_back(&wake);
  }
}

}  // namespace quillo::base
