/*
 * Queues tasks under a lock and drains them on detached threads that share ownership of the pool's
 * state, while Latch blocks a thread until a count reaches zero.
 */
#include "harness/js/task_pool.h"

#include <algorithm>
#include <exception>
#include <thread>

namespace harness::js {

TaskPool::TaskPool(std::size_t limit) : state_(std::make_shared<State>()) { state_->limit = std::max<std::size_t>(limit, 1); }

bool TaskPool::Submit(std::function<void()> task) {
  quillo::base::MutexLock lock(&state_->mu);
  state_->queue.push_back(std::move(task));
  if (state_->workers >= state_->limit) return true;
  ++state_->workers;
  try {
    std::thread(Work, state_).detach();
  } catch (const std::exception&) {
    --state_->workers;
    // The lock has been held since the push, so the back entry is still this task. If another
    // worker is alive, the task stays queued for it.
    if (state_->workers == 0) {
      state_->queue.pop_back();
      return false;
    }
  }
  return true;
}

void TaskPool::Work(std::shared_ptr<State> state) {
  for (;;) {
    std::function<void()> task;
    {
      quillo::base::MutexLock lock(&state->mu);
      if (state->queue.empty()) {
        // Counted out under the same lock as the empty check, so a later Submit sees the free
        // place and starts a new worker.
        --state->workers;
        return;
      }
      task = std::move(state->queue.front());
      state->queue.pop_front();
    }
    task();
  }
}

void Latch::CountDown() {
  quillo::base::MutexLock lock(&mu_);
  if (count_ > 0 && --count_ == 0) cv_.SignalAll();
}

void Latch::Wait() {
  quillo::base::MutexLock lock(&mu_);
  cv_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return count_ == 0;
  });
}

}  // namespace harness::js
