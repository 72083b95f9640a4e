/*
 * Runs queued tasks on detached threads that share one queue, its counters and a lock. The
 * destructor waits for live_ to reach 0 in place of joining, and workers leave a stopping pool
 * only once the queue is empty, so accepted tasks still run.
 */
#include "framework/worker_pool.h"

#include <thread>

namespace quillo::framework {

WorkerPool::WorkerPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : max_threads_(max_threads), idle_timeout_(idle_timeout) {}

WorkerPool::~WorkerPool() {
  base::MutexLock lock(&mu_);
  stopping_ = true;
  work_cv_.SignalAll();
  done_cv_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return live_ == 0;
  });
}

bool WorkerPool::Submit(std::function<void()> task) {
  base::MutexLock lock(&mu_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  // A signalled worker counts as idle until it wakes, so idle workers are weighed against older
  // queued tasks: 1 idle and 1 older gives 1 > 1, false.
  if (idle_ > tasks_.size() - 1) {
    work_cv_.Signal();
  } else if (live_ < max_threads_) {
    ++live_;
    std::thread([this] { Work(); }).detach();
  }
  return true;
}

void WorkerPool::Work() {
  base::MutexLock lock(&mu_);
  for (;;) {
    if (tasks_.empty()) {
      if (stopping_) break;
      ++idle_;
      bool woke = work_cv_.WaitFor(&mu_, idle_timeout_, [&] {
        mu_.AssertHeld();
        return !tasks_.empty() || stopping_;
      });
      --idle_;
      if (!woke) break;
      continue;
    }
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.Unlock();
    task();
    // Captures die outside the lock, so their destructors may call Submit.
    task = nullptr;
    lock.Lock();
  }
  --live_;
  // Notified under the lock: once the destructor sees live_ == 0 this thread touches nothing.
  done_cv_.SignalAll();
}

}  // namespace quillo::framework
