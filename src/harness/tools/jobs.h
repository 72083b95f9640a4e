// An agent's background jobs and the "job_output", "job_kill" and "job_list" tools.
//
// A stream job runs a work function on a thread of its own and collects what it writes; a
// final job has no work and waits for FinishFinal. Ids are "job_N", numbered from 1 per
// manager and never reused; jobs are never removed. Each job keeps at most the last
// kJobOutputKeep bytes (up to twice that before trimming); a read that missed dropped bytes
// says how many. Destroying the manager ends the contexts of running jobs.
//
// Thread safety: every method may be called from any thread. Lock order: the manager's lock
// before a job's lock; Output and Kill hold only the job's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/tools/registry.h"

namespace harness::tools {

inline constexpr std::size_t kJobOutputKeep = 1 << 20;

class JobManager {
 public:
  using OutputFn = std::function<void(std::string_view text)>;
  // Runs until done or until its context ends (Kill); the error is shown on reads.
  using Work = std::function<quillo::base::Status(const quillo::base::Context& ctx, const OutputFn& out)>;

  JobManager() = default;
  ~JobManager();
  JobManager(const JobManager&) = delete;
  JobManager& operator=(const JobManager&) = delete;

  std::string StartStream(std::string_view kind, std::string_view descr, Work work);
  std::string NewFinal(std::string_view kind, std::string_view descr);
  void FinishFinal(std::string_view id, std::string result, std::optional<quillo::base::Error> err);

  // New output (stream) or the result (final), the error line and "[status: ...]". With
  // `wait`, blocks until the job settles, `timeout` passes (when positive) or ctx ends.
  quillo::base::Result<std::string> Output(const quillo::base::Context& ctx, std::string_view id, bool wait,
                                           std::chrono::milliseconds timeout);
  quillo::base::Status Kill(std::string_view id, std::string_view reason);
  std::string List() const;

  // Kills every running job and waits until their work has returned or `limit` has passed;
  // false when some work was still running then. It also ends StopContext.
  bool StopAll(std::chrono::milliseconds limit);
  // Ends only with StopAll: work that is given a grace period on Kill ends at once when
  // this is done (the session is going away).
  const quillo::base::Context& StopContext() const { return stop_; }

  int ActiveCount() const;
  // Whether a finished job has output that was never read.
  bool NeedsAttention() const;

  struct Job;

 private:
  std::shared_ptr<Job> Lookup(std::string_view id) const;
  std::shared_ptr<Job> Add(std::string_view kind, std::string_view descr);

  const quillo::base::Context stop_ = quillo::base::Context::Background().WithCancel();
  mutable quillo::base::Mutex mu_;  // before any job's own lock
  std::map<std::string, std::shared_ptr<Job>, std::less<>> jobs_ GUARDED_BY(mu_);
  std::uint64_t seq_ GUARDED_BY(mu_) = 0;
};

// Registers "job_output", "job_kill" and "job_list" on one manager.
void RegisterJobTools(Registry& registry, std::shared_ptr<JobManager> jobs);

}  // namespace harness::tools
