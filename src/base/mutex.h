// Mutexes that clang's thread-safety analysis understands.
//
// std::mutex carries no capability attributes, so GUARDED_BY on a field guarded by one is
// not checked. These thin wrappers add the attributes; under GCC the macros expand to
// nothing and the types cost what the std ones cost. Use `Mutex` + `MutexLock` for plain
// critical sections, `SharedMutex` + `ReaderLock`/`WriterLock` for reader/writer tables,
// and `CondVar` for waits. Every type here is safe to use from any thread, as the std type
// beneath it is.
//
// Annotate fields with GUARDED_BY(mu_), private helpers that expect the lock held with
// REQUIRES(mu_), and classes with several mutexes with ACQUIRED_BEFORE/ACQUIRED_AFTER or a
// comment giving the lock order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QUILLO_TSA(x) __attribute__((x))
#else
#define QUILLO_TSA(x)
#endif

#define CAPABILITY(x) QUILLO_TSA(capability(x))
#define SCOPED_CAPABILITY QUILLO_TSA(scoped_lockable)
#define GUARDED_BY(x) QUILLO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) QUILLO_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QUILLO_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QUILLO_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QUILLO_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QUILLO_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QUILLO_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QUILLO_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QUILLO_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QUILLO_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QUILLO_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QUILLO_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QUILLO_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QUILLO_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) QUILLO_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QUILLO_TSA(no_thread_safety_analysis)

namespace quillo::base {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the caller holds the lock where it cannot see it (callbacks).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds a Mutex for a scope. Unlock()/Lock() let a scope drop the lock around a call out
// (an event, a callback) and take it back.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_->Unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() {
    mu_->Unlock();
    held_ = false;
  }
  void Lock() ACQUIRE() {
    mu_->Lock();
    held_ = true;
  }

 private:
  Mutex* mu_;
  bool held_ = true;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void ReaderLock() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void ReaderUnlock() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex* mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_->ReaderLock(); }
  ~ReaderLock() RELEASE() { mu_->ReaderUnlock(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex* mu_;
};

class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~WriterLock() RELEASE() { mu_->Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex* mu_;
};

// A condition variable for waits under a Mutex. Each Wait* takes the mutex the caller holds
// (so the analysis can check it) and returns with it held again.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();
  }
  // Waits until `done()` holds; `done` runs with the mutex held (the analysis cannot see
  // that inside a lambda: begin it with `mu->AssertHeld();`).
  template <class Pred>
  void Wait(Mutex* mu, Pred done) REQUIRES(mu) {
    while (!done()) Wait(mu);
  }
  // False on time-out (the predicate still false).
  template <class Rep, class Period, class Pred>
  bool WaitFor(Mutex* mu, std::chrono::duration<Rep, Period> timeout, Pred done) REQUIRES(mu) {
    return WaitUntil(mu, std::chrono::steady_clock::now() + timeout, done);
  }
  template <class Clock, class Duration, class Pred>
  bool WaitUntil(Mutex* mu, std::chrono::time_point<Clock, Duration> deadline, Pred done)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    bool ok = cv_.wait_until(lock, deadline, done);
    lock.release();
    return ok;
  }
  void Signal() { cv_.notify_one(); }
  void SignalAll() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace quillo::base
