// WorkerPool: runs page calls and listener tasks on worker threads.
//
// The pool grows: a task never waits behind a blocked one while fewer than `max_threads`
// workers exist (an SSH dial must not starve other calls). Idle workers end after
// `idle_timeout`. The destructor stops taking tasks and waits for the running ones.
//
// Thread safety: Submit from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>

#include "base/mutex.h"

namespace quillo::framework {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t max_threads = 256,
                      std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Returns false after the pool began stopping.
  bool Submit(std::function<void()> task);

 private:
  void Work() EXCLUDES(mu_);

  const std::size_t max_threads_;
  const std::chrono::milliseconds idle_timeout_;
  base::Mutex mu_;
  base::CondVar work_cv_;
  base::CondVar done_cv_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mu_);
  std::size_t live_ GUARDED_BY(mu_) = 0;
  std::size_t idle_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
};

}  // namespace quillo::framework
