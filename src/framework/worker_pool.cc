#include "framework/worker_pool.h"

#include <thread>

namespace quillo::framework {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  work_cv_.notify_all();
  done_cv_.wait(lock, [&] { return live_ == 0; });
}

bool WorkerPool::Submit(std::function<void()> task) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  if (idle_ > tasks_.size() - 1) {
    work_cv_.notify_one();
  } else if (live_ < max_threads_) {
    ++live_;
    std::thread([this] { Work(); }).detach();
  }
  return true;
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.wait_for(lock, idle_timeout_, [&] { return !tasks_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
  }
  --live_;
  // Notified under the lock: once the destructor sees live_ == 0 this thread touches nothing.
  done_cv_.notify_all();
}

}  // namespace quillo::framework
