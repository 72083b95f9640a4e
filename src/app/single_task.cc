#include "app/single_task.h"

namespace quillo::app {

SingleTask::~SingleTask() {
  base::MutexLock lock(&mu_);
  if (thread_.joinable()) thread_.join();
}

bool SingleTask::Start(std::function<void()> task) {
  bool idle = false;
  if (!busy_.compare_exchange_strong(idle, true)) return false;
  base::MutexLock lock(&mu_);
  if (thread_.joinable()) thread_.join();  // the last task has cleared busy: it is ending
  thread_ = std::thread([this, task = std::move(task)] {
    task();
    busy_.store(false);
  });
  return true;
}

}  // namespace quillo::app
