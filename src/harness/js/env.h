// Env: one variable scope, and Future: the pending result of an asynchronous call.
//
// A scope maps names to values and points at its parent; lookups walk the chain. Each
// scope has its own reader/writer lock and no operation holds two of them at once, so
// scopes shared by several tasks need no lock order. Small scopes are a vector searched
// by hash; a scope that grows past a few dozen names adds a hash index.
//
// A Future is filled once by the task that computes it; every await, the first and any
// later one, gets that same value or error.
//
// Thread safety: every method of both may be called from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "harness/js/value.h"

namespace harness::js {

std::size_t NameHash(std::string_view name);

class Env {
 public:
  explicit Env(std::shared_ptr<Env> parent) : parent_(std::move(parent)) {}
  ~Env();
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  static std::shared_ptr<Env> New(std::shared_ptr<Env> parent);

  // The nearest binding of `name`, or false past the global scope.
  bool Get(std::string_view name, std::size_t hash, Value& out) const;
  bool Get(std::string_view name, Value& out) const { return Get(name, NameHash(name), out); }
  // Replaces the nearest binding, or binds the name here when no scope does.
  void Set(std::string_view name, std::size_t hash, Value v);
  // Binds the name in this scope, hiding bindings of enclosing scopes.
  void Declare(std::string_view name, std::size_t hash, Value v);
  void Declare(std::string_view name, Value v) { Declare(name, NameHash(name), std::move(v)); }

  // Drops every binding (breaks reference cycles between functions and their scopes).
  void Clear();
  const std::shared_ptr<Env>& parent() const { return parent_; }

  // Set once when a function is made in this scope (see Interp).
  std::atomic<bool> tracked{false};

 private:
  struct Binding {
    std::size_t hash;
    std::string name;
    Value value;
  };
  // Index of `name` in vars_, or -1. Caller holds mu_ (either way).
  long Find(std::string_view name, std::size_t hash) const REQUIRES_SHARED(mu_);
  // Replaces the binding here when present; true then. Takes the write lock.
  bool Replace(std::string_view name, std::size_t hash, Value& v);

  std::shared_ptr<Env> parent_;
  mutable quillo::base::SharedMutex mu_;
  std::vector<Binding> vars_ GUARDED_BY(mu_);
  std::unordered_multimap<std::size_t, std::size_t> index_ GUARDED_BY(mu_);  // hash -> slot, once large
};

// The outcome a future delivers: a value, or an error or a loop signal that escaped the
// computation (which then acts at the await as it would have at the call).
struct Settled {
  Flow flow = Flow::kNormal;  // kNormal, kBreak, kContinue or kError
  Value value;
  Error err{""};
};

class Future {
 public:
  Future() = default;
  Future(const Future&) = delete;
  Future& operator=(const Future&) = delete;

  void Resolve(Settled result) EXCLUDES(mu_);
  // Blocks until the result is there; the same result for every caller.
  Settled Await() EXCLUDES(mu_);
  bool done() const EXCLUDES(mu_);

 private:
  mutable quillo::base::Mutex mu_;
  quillo::base::CondVar cv_;
  bool done_ GUARDED_BY(mu_) = false;
  Settled result_ GUARDED_BY(mu_);
};

// Starts `compute` on a task of its own and returns the pending result at once. A task
// that cannot be started settles the future with a run error.
Value NewFuture(std::function<Settled()> compute);
// Convenience for host functions computing a value or an error.
Value NewFutureResult(std::function<Result<Value>()> compute);
// A future's settled result, or the value itself.
Settled AwaitValue(const Value& v);

}  // namespace harness::js
