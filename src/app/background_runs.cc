#include "app/background_runs.h"

#include <thread>

namespace quillo::app {

// A run's thread touches this object until it has erased itself, so the destructor must
// not return before every run has: the drain limit only bounds CancelAll.
BackgroundRuns::~BackgroundRuns() {
  base::MutexLock lock(&mu_);
  for (auto& [key, ctx] : running_) ctx.Cancel();
  cv_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return running_.empty();
  });
}

void BackgroundRuns::CancelAll() {
  base::MutexLock lock(&mu_);
  for (auto& [key, ctx] : running_) ctx.Cancel();
  (void)cv_.WaitFor(&mu_, drain_, [&] {
    mu_.AssertHeld();
    return running_.empty();
  });
}

void BackgroundRuns::Start(const std::string& id, base::Context ctx,
                           std::function<void(const base::Context& ctx)> work) {
  InflightRegistry::Token token = inflight_.Register(id, [ctx] { ctx.Cancel(); });
  std::uint64_t key;
  {
    base::MutexLock lock(&mu_);
    key = next_++;
    running_.emplace(key, ctx);
  }
  std::thread([this, id, token, key, ctx, work = std::move(work)] {
    work(ctx);
    inflight_.Unregister(id, token);
    base::MutexLock lock(&mu_);
    running_.erase(key);
    cv_.SignalAll();
  }).detach();
}

}  // namespace quillo::app
