#include "base/context.h"

#include "base/mutex.h"

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

namespace quillo::base {

// Never destroyed: the deadline thread may still read them while the process exits.
const Error& kCanceled = *new Error("context canceled");
const Error& kDeadlineExceeded = *new Error("context deadline exceeded");

struct Context::State {
  Mutex mu;
  CondVar cv;
  std::optional<Error> err GUARDED_BY(mu);
  std::optional<TimePoint> deadline;  // set before the state is shared, then only read
  std::map<CallbackId, std::function<void()>> callbacks GUARDED_BY(mu);
  CallbackId running GUARDED_BY(mu) = 0;  // callback being run right now, for RemoveCallback
  std::thread::id runner GUARDED_BY(mu);
  std::shared_ptr<State> parent;
  std::atomic<CallbackId> parent_callback{0};

  // Marks done and runs the callbacks one by one outside the lock. Returns false if already
  // done. A callback removed before its turn does not run.
  bool Finish(const Error& why) {
    {
      MutexLock lock(&mu);
      if (err) return false;
      err = why;
      runner = std::this_thread::get_id();
      cv.SignalAll();
    }
    for (;;) {
      std::function<void()> fn;
      {
        MutexLock lock(&mu);
        if (callbacks.empty()) {
          running = 0;
          cv.SignalAll();
          break;
        }
        auto first = callbacks.begin();
        running = first->first;
        fn = std::move(first->second);
        callbacks.erase(first);
        cv.SignalAll();
      }
      fn();
    }
    DetachFromParent();
    return true;
  }

  void DetachFromParent();
};

namespace {

std::atomic<Context::CallbackId> next_callback_id{1};

// One thread fires every deadline in the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives for the process
    return *timer;
  }

  void Add(TimePoint when, std::weak_ptr<Context::State> st) {
    MutexLock lock(&mu_);
    queue_.emplace(when, std::move(st));
    cv_.SignalAll();
  }

 private:
  DeadlineTimer() { std::thread([this] { Run(); }).detach(); }

  void Run() {
    MutexLock lock(&mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.Wait(&mu_);
        continue;
      }
      auto first = queue_.begin();
      if (TimePoint when = first->first; Clock::now() < when) {
        // Wakes at `when`, or sooner when an earlier deadline comes first in the queue.
        cv_.WaitUntil(&mu_, when, [&] {
          mu_.AssertHeld();
          return queue_.begin()->first < when;
        });
        continue;
      }
      auto st = first->second.lock();
      queue_.erase(first);
      if (st) {
        lock.Unlock();
        st->Finish(kDeadlineExceeded);
        lock.Lock();
      }
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::multimap<TimePoint, std::weak_ptr<Context::State>> queue_ GUARDED_BY(mu_);
};

Context::CallbackId AddCallback(const std::shared_ptr<Context::State>& st, std::function<void()> fn) {
  {
    MutexLock lock(&st->mu);
    if (!st->err) {
      auto id = next_callback_id.fetch_add(1);
      st->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

}  // namespace

void Context::State::DetachFromParent() {
  if (parent && parent_callback != 0) Context(parent).RemoveCallback(parent_callback);
}

Context Context::Background() {
  static std::shared_ptr<State> background = std::make_shared<State>();
  return Context(background);
}

Context Context::Child(std::optional<TimePoint> deadline) const {
  auto st = std::make_shared<State>();
  auto parent_deadline = Deadline();
  if (parent_deadline && (!deadline || *parent_deadline < *deadline)) deadline = parent_deadline;
  st->deadline = deadline;
  std::weak_ptr<State> weak = st;
  if (state_ != Background().state_) {
    st->parent = state_;
    // The parent is held weakly here: a callback in its own table holding it strongly
    // would keep it alive for ever, with every child it ever had.
    st->parent_callback = AddCallback(state_, [weak, weak_parent = std::weak_ptr<State>(state_)] {
    auto child = weak.lock();
    auto parent = weak_parent.lock();
    if (!child || !parent) return;
    Error why = kCanceled;
    {
      MutexLock lock(&parent->mu);
      if (parent->err) why = *parent->err;
    }
    child->Finish(why);
    });
  }
  if (deadline) {
    if (Clock::now() >= *deadline) {
      st->Finish(kDeadlineExceeded);
    } else {
      DeadlineTimer::Get().Add(*deadline, st);
    }
  }
  return Context(st);
}

Context Context::WithCancel() const { return Child(std::nullopt); }
Context Context::WithTimeout(Duration d) const { return Child(Clock::now() + d); }
Context Context::WithDeadline(TimePoint t) const { return Child(t); }

void Context::Cancel() const {
  if (state_ == Background().state_) return;
  state_->Finish(kCanceled);
}

bool Context::Done() const {
  MutexLock lock(&state_->mu);
  return state_->err.has_value();
}

std::optional<Error> Context::Err() const {
  MutexLock lock(&state_->mu);
  return state_->err;
}

std::optional<TimePoint> Context::Deadline() const {
  MutexLock lock(&state_->mu);
  return state_->deadline;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

void Context::Wait() const {
  MutexLock lock(&state_->mu);
  state_->cv.Wait(&state_->mu, [&] {
    state_->mu.AssertHeld();
    return state_->err.has_value();
  });
}

bool Context::WaitFor(Duration d) const {
  MutexLock lock(&state_->mu);
  return state_->cv.WaitFor(&state_->mu, d, [&] {
    state_->mu.AssertHeld();
    return state_->err.has_value();
  });
}

Context::CallbackId Context::OnCancel(std::function<void()> fn) const { return AddCallback(state_, std::move(fn)); }

void Context::RemoveCallback(CallbackId id) const {
  if (id == 0) return;
  MutexLock lock(&state_->mu);
  state_->callbacks.erase(id);
  // A callback running now on another thread must finish before its owner goes away.
  state_->cv.Wait(&state_->mu, [&] {
    state_->mu.AssertHeld();
    return state_->running != id || state_->runner == std::this_thread::get_id();
  });
}

}  // namespace quillo::base
