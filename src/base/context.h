// Cancellation and deadlines, as Go's context does it.
//
// A Context is a cheap handle to shared state; copies see the same cancellation. A child
// made with WithCancel/WithTimeout/WithDeadline is cancelled when its parent is, never the
// other way round. Err() reads "context canceled" or "context deadline exceeded" (the
// sentinels below, testable with Is through wrapping). OnCancel callbacks run exactly once,
// on the thread that cancels (a deadline's on a shared timer thread), or at once if the
// context is already done; they must be short and must not block.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"

namespace quillo::base {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

extern const Error& kCanceled;          // "context canceled"
extern const Error& kDeadlineExceeded;  // "context deadline exceeded"

class Context {
 public:
  // Never cancelled, no deadline.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Duration d) const;
  Context WithDeadline(TimePoint t) const;

  // Cancels this context and all its children with kCanceled. Idempotent.
  void Cancel() const;

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its parents.
  std::optional<TimePoint> Deadline() const;
  // Time left before the deadline (zero when past); nullopt without a deadline.
  std::optional<Duration> Remaining() const;

  // Blocks until done; returns true. WaitFor returns false when `d` passed first.
  void Wait() const;
  bool WaitFor(Duration d) const;

  using CallbackId = std::uint64_t;
  // Runs `fn` once when the context is done (at once, on this thread, if it already is;
  // then 0 is returned). Remove a callback that must no longer run with RemoveCallback,
  // which waits for a callback running at that moment to finish.
  CallbackId OnCancel(std::function<void()> fn) const;
  void RemoveCallback(CallbackId id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context Child(std::optional<TimePoint> deadline) const;
  std::shared_ptr<State> state_;
};

// Removes an OnCancel callback when it goes out of scope.
class CancelCallback {
 public:
  CancelCallback(const Context& ctx, std::function<void()> fn) : ctx_(ctx), id_(ctx.OnCancel(std::move(fn))) {}
  ~CancelCallback() {
    if (id_ != 0) ctx_.RemoveCallback(id_);
  }
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;

 private:
  Context ctx_;
  Context::CallbackId id_;
};

}  // namespace quillo::base
