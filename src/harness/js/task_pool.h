// TaskPool: runs submitted tasks in order of submission on at most `limit` threads.
//
// Workers start on demand and end as soon as the queue is empty, so an idle pool holds no
// thread and the pool may be dropped while tasks still run (they keep its state alive).
// The workflow tool gives each run two (its sub-agents, and helpers for pipeline and
// parallel calls), so the number of threads stays bounded however many items a script
// hands over.
//
// Thread safety: Submit may be called from any thread, also from a task of the pool.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "base/mutex.h"

namespace harness::js {

class TaskPool {
 public:
  explicit TaskPool(std::size_t limit);
  // False when no worker thread could be started and none is running to take the task.
  bool Submit(std::function<void()> task);

 private:
  struct State {
    quillo::base::Mutex mu;
    std::deque<std::function<void()>> queue GUARDED_BY(mu);
    std::size_t workers GUARDED_BY(mu) = 0;
    std::size_t limit = 1;
  };
  static void Work(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Counts tasks down to zero; Wait blocks until then.
class Latch {
 public:
  explicit Latch(std::size_t count) : count_(count) {}
  void CountDown() EXCLUDES(mu_);
  void Wait() EXCLUDES(mu_);

 private:
  quillo::base::Mutex mu_;
  quillo::base::CondVar cv_;
  std::size_t count_ GUARDED_BY(mu_);
};

}  // namespace harness::js
