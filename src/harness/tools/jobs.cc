/*
 * Runs background jobs and lets the model poll them by id. Add enters a job in the table; after
 * that the detached worker thread and the callers meet only in the shared Job, where output goes
 * into a buffer, state changes signal a condition and Output reads on from where the last read
 * stopped. Kill marks the job first and cancels its context second, so the outcome is fixed before
 * the work notices. The tool handlers at the end decode the arguments, bound the wait and pass the
 * call on.
 */
#include "harness/tools/jobs.h"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/format.h"
#include "harness/tools/args.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::chrono::milliseconds kDefaultWait{30000};
constexpr std::chrono::milliseconds kMaxWait{600000};

enum class JobStatus { kRunning, kKilled, kDone };

// The status as the model reads it in job output and listings.
std::string_view StatusText(JobStatus s) {
  switch (s) {
    case JobStatus::kRunning: return "running";
    case JobStatus::kKilled: return "killed";
    case JobStatus::kDone: return "done";
  }
  return "done";
}

}  // namespace

// The table, the worker thread and waiting callers share ownership, so a job can outlive its
// manager. Fields without GUARDED_BY are filled in before Add puts the job in the table and stay
// unchanged, which is why they are read without the lock.
struct JobManager::Job {
  std::string id;
  std::string kind;
  std::string descr;
  std::chrono::system_clock::time_point start;
  std::uint64_t order = 0;
  qb::Context ctx = qb::Context::Background().WithCancel();

  qb::Mutex mu;
  qb::CondVar cond;
  std::string buf GUARDED_BY(mu);          // the kept tail of the output
  std::uint64_t base GUARDED_BY(mu) = 0;   // bytes dropped before buf
  std::uint64_t read GUARDED_BY(mu) = 0;   // bytes handed to the model, counted from the very start
  JobStatus status GUARDED_BY(mu) = JobStatus::kRunning;
  std::optional<qb::Error> err GUARDED_BY(mu);
  std::string result GUARDED_BY(mu);
  bool work_ended GUARDED_BY(mu) = false;  // a stream job's work has returned (a final job has none)

  std::uint64_t EndLocked() const REQUIRES(mu) { return base + buf.size(); }

  // Trims only past twice the kept size, so the cost of moving the tail is spread over many
  // writes. At 2097153 bytes it drops 1048577, keeps 1048576 and adds the drop to base, so
  // absolute positions stay right.
  void AppendLocked(std::string_view text) REQUIRES(mu) {
    buf.append(text);
    if (buf.size() > 2 * kJobOutputKeep) {
      std::size_t drop = buf.size() - kJobOutputKeep;
      buf.erase(0, drop);
      base += drop;
    }
  }
};

// Cancels without waiting: the detached threads hold their jobs and never touch the manager, so
// they may finish after it is gone.
JobManager::~JobManager() {
  qb::MutexLock lock(&mu_);
  for (auto& [id, job] : jobs_) job->ctx.Cancel();
}

std::shared_ptr<JobManager::Job> JobManager::Add(std::string_view kind, std::string_view descr) {
  auto job = std::make_shared<Job>();
  qb::MutexLock lock(&mu_);
  ++seq_;
  job->id = "job_" + std::to_string(seq_);
  job->kind = std::string(kind);
  job->descr = std::string(descr);
  job->start = std::chrono::system_clock::now();
  job->order = seq_;
  jobs_[job->id] = job;
  return job;
}

std::string JobManager::StartStream(std::string_view kind, std::string_view descr, Work work) {
  std::shared_ptr<Job> job = Add(kind, descr);
  std::thread([job, work = std::move(work)] {
    OutputFn out = [job](std::string_view text) {
      qb::MutexLock lock(&job->mu);
      job->AppendLocked(text);
      job->cond.SignalAll();
    };
    qb::Status st = qb::Guard([&] { return work(job->ctx, out); });
    qb::MutexLock lock(&job->mu);
    job->work_ended = true;
    if (!st) job->err = st.error();
    // Kill may already have set kKilled, which must stand. A job still marked running counts as
    // killed when its error text contains "context canceled", as when its context ended without
    // Kill.
    if (job->status == JobStatus::kRunning) {
      bool canceled = job->err && job->err->message().find("context canceled") != std::string::npos;
      job->status = canceled ? JobStatus::kKilled : JobStatus::kDone;
    }
    job->cond.SignalAll();
  }).detach();
  return job->id;
}

std::string JobManager::NewFinal(std::string_view kind, std::string_view descr) {
  std::shared_ptr<Job> job = Add(kind, descr);
  qb::MutexLock lock(&job->mu);
  job->work_ended = true;
  return job->id;
}

void JobManager::FinishFinal(std::string_view id, std::string result, std::optional<qb::Error> err) {
  std::shared_ptr<Job> job = Lookup(id);
  if (job == nullptr) return;
  qb::MutexLock lock(&job->mu);
  job->result = std::move(result);
  job->err = std::move(err);
  job->status = JobStatus::kDone;
  job->cond.SignalAll();
}

std::shared_ptr<JobManager::Job> JobManager::Lookup(std::string_view id) const {
  qb::MutexLock lock(&mu_);
  auto it = jobs_.find(id);
  return it == jobs_.end() ? nullptr : it->second;
}

qb::Result<std::string> JobManager::Output(const qb::Context& ctx, std::string_view id, bool wait,
                                           std::chrono::milliseconds timeout) {
  std::shared_ptr<Job> job = Lookup(id);
  if (job == nullptr) return qb::Fail("unknown job " + qb::Quote(id) + "; use job_list to see your jobs");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Registered before the job's lock is taken: the callback takes it to wake the waiter.
  std::optional<qb::CancelCallback> wake;
  if (wait) {
    // Taking the lock here keeps the wake-up from falling between a waiter's check of ctx and its
    // sleep, where it would be lost.
    wake.emplace(ctx, [job] {
      qb::MutexLock lock(&job->mu);
      job->cond.SignalAll();
    });
  }
  qb::MutexLock lock(&job->mu);
  if (wait) {
    const auto settled = [&] {
      job->mu.AssertHeld();
      return job->status != JobStatus::kRunning || ctx.Done();
    };
    if (timeout.count() > 0) {
      job->cond.WaitUntil(&job->mu, deadline, settled);
    } else {
      job->cond.Wait(&job->mu, settled);
    }
    // A job that has settled is reported even if ctx ended too; a plain timeout falls through and
    // reports the output so far as running.
    if (job->status == JobStatus::kRunning && ctx.Done()) return qb::Fail(*ctx.Err());
  }
  std::string text;
  // The kind text given at creation picks the branch. Stream reads consume, each starting where
  // the last one ended, whereas the result of a final job can be read again in full.
  if (job->kind == "stream") {
    // With read at 100 and base at 1500, 1400 bytes are gone: the text says so and reading resumes
    // at the start of buf. Without this step the subtraction below would wrap around.
    if (job->read < job->base) {
      text += "[" + std::to_string(job->base - job->read) + " bytes of earlier output were dropped; the job keeps only " +
              "its last " + std::to_string(kJobOutputKeep) + " bytes]\n";
      job->read = job->base;
    }
    text.append(job->buf, static_cast<std::size_t>(job->read - job->base), std::string::npos);
    job->read = job->EndLocked();
  } else if (job->status != JobStatus::kRunning) {
    text = job->result;
  }
  if (job->err && job->status != JobStatus::kKilled) text += "\n[error: " + job->err->message() + "]";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += "\n[status: " + std::string(StatusText(job->status)) + "]";
  return text;
}

qb::Status JobManager::Kill(std::string_view id, std::string_view reason) {
  std::shared_ptr<Job> job = Lookup(id);
  if (job == nullptr) return qb::Fail("unknown job " + qb::Quote(id));
  bool cancel = false;
  {
    qb::MutexLock lock(&job->mu);
    if (job->status == JobStatus::kRunning) {
      job->status = JobStatus::kKilled;
      if (!reason.empty()) {
        std::string line;
        if (job->EndLocked() > 0) line += "\n";
        line += "[killed: " + std::string(reason) + "]\n";
        job->AppendLocked(line);
      }
      cancel = true;
    }
    job->cond.SignalAll();
  }
  // Canceled outside the lock, since work that reacts may write through its output callback, which
  // takes it.
  if (cancel) job->ctx.Cancel();
  return qb::Ok();
}

std::string JobManager::List() const {
  qb::MutexLock lock(&mu_);
  if (jobs_.empty()) return "no background jobs";
  std::vector<std::shared_ptr<Job>> sorted;
  for (const auto& [id, job] : jobs_) sorted.push_back(job);
  // The map orders ids as text, putting job_10 before job_2, so the list is sorted by start time
  // with the sequence number as tie-break.
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a->start != b->start ? a->start < b->start : a->order < b->order;
  });
  std::string out;
  for (const auto& job : sorted) {
    std::string status;
    {
      qb::MutexLock jl(&job->mu);
      status = StatusText(job->status);
    }
    char cols[64];
    std::snprintf(cols, sizeof cols, "  %-7s %-8s ", job->kind.c_str(), status.c_str());
    out += job->id + cols + (job->descr.empty() ? "-" : job->descr) + "\n";
  }
  out.pop_back();
  return out;
}

bool JobManager::StopAll(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<std::shared_ptr<Job>> all;
  {
    // Copied out because Kill takes this lock again through Lookup.
    qb::MutexLock lock(&mu_);
    for (const auto& [id, job] : jobs_) all.push_back(job);
  }
  stop_.Cancel();
  for (const auto& job : all) (void)Kill(job->id, "");
  bool ended = true;
  for (const auto& job : all) {
    qb::MutexLock lock(&job->mu);
    // One deadline covers all jobs together. The wait stands left of && so that it runs for each
    // job even after an earlier one timed out.
    ended = job->cond.WaitUntil(&job->mu, deadline, [&] {
      job->mu.AssertHeld();
      return job->work_ended;
    }) && ended;
  }
  return ended;
}

int JobManager::ActiveCount() const {
  qb::MutexLock lock(&mu_);
  int n = 0;
  for (const auto& [id, job] : jobs_) {
    qb::MutexLock jl(&job->mu);
    if (job->status == JobStatus::kRunning) ++n;
  }
  return n;
}

bool JobManager::NeedsAttention() const {
  qb::MutexLock lock(&mu_);
  for (const auto& [id, job] : jobs_) {
    qb::MutexLock jl(&job->mu);
    // Only buffered output counts, so a final job's result alone does not raise this.
    if (job->status == JobStatus::kDone && job->read < job->EndLocked()) return true;
  }
  return false;
}

void RegisterJobTools(Registry& registry, std::shared_ptr<JobManager> jobs) {
  registry.Register("job_output", [jobs](const qb::Context& ctx, std::string_view args) -> qb::Result<Result> {
    std::string job_id;
    bool wait = false;
    std::int64_t timeout_ms = 0;
    if (auto st = DecodeJSON(args, {{"job_id", &job_id}, {"wait", &wait}, {"timeout_ms", &timeout_ms}}); !st) {
      return qb::Fail(st.error());
    }
    // Zero or less means 30000 ms, and 900000 is cut to 600000. Output waits without limit on a
    // timeout that is not positive, so this handler never passes one.
    std::chrono::milliseconds timeout = timeout_ms <= 0 ? kDefaultWait : std::chrono::milliseconds(timeout_ms);
    if (timeout > kMaxWait) timeout = kMaxWait;
    qb::Result<std::string> out = jobs->Output(ctx, job_id, wait, timeout);
    if (!out) return qb::Fail(out.error());
    return TextResult(std::move(*out));
  });
  registry.Register("job_kill", [jobs](const qb::Context&, std::string_view args) -> qb::Result<Result> {
    std::string job_id, reason;
    if (auto st = DecodeJSON(args, {{"job_id", &job_id}, {"reason", &reason}}); !st) return qb::Fail(st.error());
    if (auto st = jobs->Kill(job_id, reason); !st) return qb::Fail(st.error());
    return TextResult("kill request accepted for " + job_id + "; it settles as killed once it actually stops");
  });
  registry.Register("job_list", [jobs](const qb::Context&, std::string_view) -> qb::Result<Result> {
    return TextResult(jobs->List());
  });
}

}  // namespace harness::tools
