// BackgroundRuns: the page-cancellable background operations of one service (transfers,
// pulls, log streams), each on a thread of its own under the page's id. Start registers
// the run in an InflightRegistry so Cancel(id) ends it; CancelAll cancels every run and
// waits for them up to a limit, the destructor waits until the last has ended.
//
// Thread safety: every method may be called from any thread. A run must not destroy the
// BackgroundRuns that started it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "app/inflight_registry.h"
#include "base/context.h"
#include "base/mutex.h"

namespace quillo::app {

class BackgroundRuns {
 public:
  explicit BackgroundRuns(std::chrono::milliseconds drain = std::chrono::seconds(10)) : drain_(drain) {}
  ~BackgroundRuns();
  BackgroundRuns(const BackgroundRuns&) = delete;
  BackgroundRuns& operator=(const BackgroundRuns&) = delete;

  // Runs `work` with a cancellable context on a new thread; the id is registered until
  // the work returns.
  void Start(const std::string& id, std::function<void(const base::Context& ctx)> work) {
    Start(id, base::Context::Background().WithCancel(), std::move(work));
  }
  // The same under `ctx`, a cancellable context the caller made, for a caller that hands
  // the run's cancel to others before the run starts.
  void Start(const std::string& id, base::Context ctx, std::function<void(const base::Context& ctx)> work);
  // Cancels the run under the id, if any.
  void Cancel(const std::string& id) { inflight_.Cancel(id); }
  // Cancels every run and waits, up to the drain limit, until they have ended.
  void CancelAll();

 private:
  const std::chrono::milliseconds drain_;
  InflightRegistry inflight_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::uint64_t, base::Context> running_ GUARDED_BY(mu_);
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
};

}  // namespace quillo::app
