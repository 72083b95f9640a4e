// SingleTask: one background task at a time (an install that reports through events); a
// Start while one runs is refused. The destructor waits for the running task, so its
// owner cancels the task's context first and declares this member after what the task uses.
//
// Thread safety: Start from any thread.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "base/mutex.h"

namespace quillo::app {

class SingleTask {
 public:
  SingleTask() = default;
  ~SingleTask();
  SingleTask(const SingleTask&) = delete;
  SingleTask& operator=(const SingleTask&) = delete;

  // Runs `task` on a thread of its own; false (and nothing runs) while the last still does.
  bool Start(std::function<void()> task);

 private:
  std::atomic<bool> busy_{false};
  base::Mutex mu_;
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace quillo::app
