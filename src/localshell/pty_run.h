// One started child on a pseudo-terminal, with its two tasks: a reader that hands every
// chunk of output (up to 32768 bytes) to `on_output`, and a waiter that reaps the child,
// lets the reader drain what the child left in the pty, and then calls `on_exit` once.
//
// The master is never closed while anything may still use it: the reader and every writer
// hold the Pty through a shared pointer, and the descriptor is closed only when the last
// holder lets go, so no write can reach a reused descriptor number. Stop wakes the reader
// so it ends at once (it is blocked in poll, never in read); the waiter then only reaps.
// SetPaused stops the reader taking output (the child then blocks once the pty's buffer is
// full) until it is resumed; the drain after the child's exit does not count paused time.
//
// Thread safety: Start, Stop, Kill, WaitDone and pty() may be called from any thread. The
// callbacks run on the run's own tasks and must not call WaitDone of the same run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"
#include "base/pty.h"

namespace quillo::localshell {

class PtyRun {
 public:
  using OutputFn = std::function<void(std::string_view chunk)>;
  using ExitFn = std::function<void(const base::ExitInfo& exit)>;

  // Starts the child and its tasks.
  static base::Result<std::shared_ptr<PtyRun>> Start(const base::PtyOptions& opts, OutputFn on_output, ExitFn on_exit);
  ~PtyRun();

  PtyRun(const PtyRun&) = delete;
  PtyRun& operator=(const PtyRun&) = delete;

  // The pty, for writes and resizes; kept open for as long as the caller holds it.
  std::shared_ptr<base::Pty> pty() const { return pty_; }

  // Ends the reader now; output still arriving is not read.
  void Stop();
  void SetPaused(bool paused);
  // SIGKILL to the child's process group (nothing once the child has been reaped).
  void Kill();
  // The usual end of a run that is being replaced or closed: Stop, a hang-up of the child's
  // whole session (its background jobs too; HangUpSession), Kill, then WaitDone(wait).
  void Terminate(std::chrono::milliseconds wait);
  // Waits until both tasks have ended; false when `timeout` passed first. Returns at once
  // (true) when called from one of the run's own tasks.
  bool WaitDone(std::chrono::milliseconds timeout);

 private:
  PtyRun(std::shared_ptr<base::Pty> pty, int wake_fd, OutputFn on_output, ExitFn on_exit);

  enum class Mode { kRun, kDrain, kStop };
  void Wake(Mode mode);
  void ReadLoop();
  void WaitLoop();

  const std::shared_ptr<base::Pty> pty_;
  const int wake_fd_;  // eventfd: tells the reader the mode changed
  OutputFn on_output_;
  ExitFn on_exit_;

  std::atomic<Mode> mode_{Mode::kRun};
  std::atomic<bool> paused_{false};
  base::Mutex mu_;
  base::CondVar done_cv_;
  bool done_ GUARDED_BY(mu_) = false;
};

}  // namespace quillo::localshell
