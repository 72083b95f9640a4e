// Interp: one run of the script language — the global scope, the host functions lent by
// the embedding program, and the evaluator that walks parsed programs.
//
// Host functions are found by bare name when no scope binds it; they run on the task that
// evaluates the call and may return futures (NewFuture) for work that runs on. Async
// arrows run on tasks of their own; every task that evaluates in one Interp shares its
// scopes, each guarded by its own lock. Runs that recurse too deeply end with the run
// error "maximum call stack size exceeded" instead of overflowing the thread's stack.
//
// Functions refer to their defining scopes and scopes bind functions; those cycles are
// broken when the last reference to the Interp goes (tasks still running hold one).
//
// Thread safety: RunEval, Run and CallValue may be called from any thread at once;
// Global() may be used to declare globals before the first run.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "harness/js/ast.h"
#include "harness/js/env.h"
#include "harness/js/value.h"

namespace harness::js {

using HostMap = std::map<std::string, HostFn, std::less<>>;
using LogFn = std::function<void(std::string_view line)>;

// Async calls of one interpreter running at once; one more fails the call (an endless
// async recursion ends this way instead of starting threads without end).
inline constexpr int kMaxAsyncTasks = 512;

class Interp : public std::enable_shared_from_this<Interp> {
 public:
  // `log_out` receives console.log lines; without it they are dropped. Once `ctx` is done,
  // every task of the run stops at its next call or loop step with the context's error.
  static std::shared_ptr<Interp> New(HostMap host = {}, LogFn log_out = nullptr,
                                     quillo::base::Context ctx = quillo::base::Context::Background());
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  const std::shared_ptr<Env>& Global() const { return global_; }

  // Parses and runs a source; see Run for the result.
  Result<Value> RunEval(std::string_view source);
  // Runs a program's statements in the global scope. The value of a top-level return
  // (awaited when a future), else the completion value of the last statement (not
  // awaited); an uncaught error, throw or loop signal is the error.
  Result<Value> Run(const std::shared_ptr<const Program>& program);
  // Calls a function value with arguments and waits for its result when it is a future.
  Result<Value> CallValue(const Value& fn, std::vector<Value> args);

  const HostFn* FindHost(std::string_view name) const;
  // The run's context error once it is done.
  std::optional<Error> Stopped() const { return ctx_.Err(); }
  const LogFn& log_out() const { return log_out_; }
  // Counts an async call's task in; false when kMaxAsyncTasks are already running.
  bool EnterAsyncTask();
  void LeaveAsyncTask();
  // Remembers a scope in which a function was made, to clear it when the run ends.
  void TrackScope(const std::shared_ptr<Env>& env) EXCLUDES(scopes_mu_);

 private:
  Interp(HostMap host, LogFn log_out, quillo::base::Context ctx);

  const std::shared_ptr<Env> global_;
  std::atomic<int> async_tasks_{0};
  const HostMap host_;
  const LogFn log_out_;
  const quillo::base::Context ctx_;
  quillo::base::Mutex scopes_mu_;
  std::vector<std::weak_ptr<Env>> scopes_ GUARDED_BY(scopes_mu_);
  std::size_t prune_at_ GUARDED_BY(scopes_mu_) = 64;
};

}  // namespace harness::js
