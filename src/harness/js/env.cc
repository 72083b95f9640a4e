/*
 * Stores script variables in chained scopes and runs asynchronous calls on detached threads. Reads
 * and assignments walk outward from the current scope, locking one scope at a time, with a hash
 * that lets most mismatches be settled without comparing text. A computation started by NewFuture
 * hands its outcome to Future::Resolve, which wakes the threads blocked in Await; AwaitValue lets
 * callers treat plain values the same way.
 */
#include "harness/js/env.h"

#include <exception>
#include <functional>
#include <thread>

namespace harness::js {

namespace {
// Past this many bindings a scope keeps a hash index beside its vector.
constexpr std::size_t kIndexFrom = 24;
}  // namespace

std::size_t NameHash(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::shared_ptr<Env> Env::New(std::shared_ptr<Env> parent) { return std::make_shared<Env>(std::move(parent)); }

// The parent goes to the release queue so a long chain of scopes is freed iteratively.
Env::~Env() { ReleaseLater(std::move(parent_)); }

long Env::Find(std::string_view name, std::size_t hash) const {
  if (!index_.empty()) {
    auto [lo, hi] = index_.equal_range(hash);
    // Different names can share a hash, so the text decides among entries of equal hash.
    for (auto it = lo; it != hi; ++it)
      if (vars_[it->second].name == name) return static_cast<long>(it->second);
    return -1;
  }
  for (std::size_t i = 0; i < vars_.size(); ++i)
    if (vars_[i].hash == hash && vars_[i].name == name) return static_cast<long>(i);
  return -1;
}

bool Env::Get(std::string_view name, std::size_t hash, Value& out) const {
  for (const Env* e = this; e != nullptr; e = e->parent_.get()) {
    quillo::base::ReaderLock lock(&e->mu_);
    long i = e->Find(name, hash);
    if (i >= 0) {
      out = e->vars_[static_cast<std::size_t>(i)].value;
      return true;
    }
  }
  return false;
}

bool Env::Replace(std::string_view name, std::size_t hash, Value& v) {
  quillo::base::WriterLock lock(&mu_);
  long i = Find(name, hash);
  if (i < 0) return false;
  vars_[static_cast<std::size_t>(i)].value = std::move(v);
  return true;
}

void Env::Set(std::string_view name, std::size_t hash, Value v) {
  // Replace moves from v only when it finds the name, so v is still intact for the next scope and
  // for the final Declare.
  for (Env* e = this; e != nullptr; e = e->parent_.get())
    if (e->Replace(name, hash, v)) return;
  Declare(name, hash, std::move(v));
}

void Env::Declare(std::string_view name, std::size_t hash, Value v) {
  quillo::base::WriterLock lock(&mu_);
  long i = Find(name, hash);
  if (i >= 0) {
    vars_[static_cast<std::size_t>(i)].value = std::move(v);
    return;
  }
  vars_.push_back({hash, std::string(name), std::move(v)});
  // Find uses the index as soon as it is non-empty, so it must cover every slot from the start:
  // the 24th binding indexes slots 0 to 23 at once, and the 25th adds just slot 24.
  if (vars_.size() == kIndexFrom) {
    for (std::size_t k = 0; k < vars_.size(); ++k) index_.emplace(vars_[k].hash, k);
  } else if (vars_.size() > kIndexFrom) {
    index_.emplace(hash, vars_.size() - 1);
  }
}

void Env::Clear() {
  // Declared outside the locked block so that the old values are destroyed after the lock is
  // released; their destructors can free functions and further scopes.
  std::vector<Binding> drop;
  {
    quillo::base::WriterLock lock(&mu_);
    drop.swap(vars_);
    index_.clear();
  }
}

// --- futures ---------------------------------------------------------------------------

void Future::Resolve(Settled result) {
  quillo::base::MutexLock lock(&mu_);
  if (done_) return;
  result_ = std::move(result);
  done_ = true;
  cv_.SignalAll();
}

Settled Future::Await() {
  quillo::base::MutexLock lock(&mu_);
  cv_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return done_;
  });
  return result_;
}

bool Future::done() const {
  quillo::base::MutexLock lock(&mu_);
  return done_;
}

namespace {

Settled Failed(Error err) {
  Settled s;
  s.flow = Flow::kError;
  s.err = std::move(err);
  return s;
}

}  // namespace

Value NewFuture(std::function<Settled()> compute) {
  auto fut = std::make_shared<Future>();
  auto task = [fut, compute = std::move(compute)]() mutable {
    Settled result;
    // An exception leaving a thread's function would end the process, so it becomes an error
    // result and the awaiters still wake.
    try {
      result = compute();
    } catch (const std::exception& e) {
      result = Failed(RtErr(std::string("internal error: ") + e.what()));
    } catch (...) {
      result = Failed(RtErr("internal error"));
    }
    compute = nullptr;  // drop what the computation holds before waking the awaiters
    fut->Resolve(std::move(result));
  };
  try {
    std::thread(std::move(task)).detach();
  } catch (const std::exception& e) {
    fut->Resolve(Failed(RtErr(std::string("cannot start async task: ") + e.what())));
  }
  return Value::FutureOf(fut);
}

Value NewFutureResult(std::function<Result<Value>()> compute) {
  return NewFuture([compute = std::move(compute)]() {
    Result<Value> r = compute();
    if (!r) return Failed(r.error());
    Settled s;
    s.value = std::move(*r);
    return s;
  });
}

Settled AwaitValue(const Value& v) {
  if (!v.is(Kind::kFuture)) {
    Settled s;
    s.value = v;
    return s;
  }
  return v.future()->Await();
}

}  // namespace harness::js
