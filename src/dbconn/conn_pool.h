// The connections of one server shared by many callers: the SQL pool and the Redis client
// both keep theirs here.
//
// At most `max_open` connections exist at once; a caller waits (bounded by its context) when
// all are busy. Up to `max_idle` returned connections are kept; an idle one older than
// `max_idle_time`, or any older than `max_lifetime`, is closed instead of reused (zero: no
// limit), and so is one whose `Broken()` says so, when the connection type has that method.
// Connections are dialled and closed outside the lock.
//
// Thread safety: every method may be called from any thread. After Close, Acquire fails with
// the pool's closed error; connections in use are closed when they come back.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quillo::dbconn {

struct PoolSettings {
  int max_open = 5;
  int max_idle = 2;
  std::chrono::seconds max_idle_time{300};
  std::chrono::seconds max_lifetime{1800};
};

template <class C>
class ConnPool {
 public:
  using Clock = std::chrono::steady_clock;
  using Dialer = std::function<base::Result<std::unique_ptr<C>>(const base::Context&)>;

  struct Entry {
    std::unique_ptr<C> conn;
    Clock::time_point created;
    Clock::time_point returned;
  };

  // `closed` is the error Acquire returns once the pool is closed; it must outlive the pool.
  ConnPool(Dialer dial, PoolSettings settings, const base::Error& closed)
      : dial_(std::move(dial)), settings_(settings), closed_error_(closed) {}
  ~ConnPool() { Close(); }
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  base::Result<Entry> Acquire(const base::Context& ctx) EXCLUDES(mu_) {
    std::deque<Entry> stale;  // closed outside the lock
    {
      base::MutexLock lock(&mu_);
      for (;;) {
        if (closed_) return base::Fail(closed_error_);
        if (auto err = ctx.Err()) return base::Fail(*err);
        const auto now = Clock::now();
        while (!idle_.empty()) {
          Entry e = std::move(idle_.back());
          idle_.pop_back();
          if (Expired(e, now, true) || Broken(*e.conn)) {
            --open_;
            stale.push_back(std::move(e));
            continue;
          }
          lock.Unlock();
          stale.clear();
          return e;
        }
        if (open_ < settings_.max_open) {
          ++open_;
          break;
        }
        // Woken by a returned connection; the time-out re-checks the caller's context.
        cv_.WaitFor(&mu_, std::chrono::milliseconds(50), [&] {
          mu_.AssertHeld();
          return closed_ || !idle_.empty() || open_ < settings_.max_open;
        });
      }
    }
    stale.clear();
    auto conn = dial_(ctx);
    if (!conn) {
      Forget();
      return base::Fail(conn.error());
    }
    const auto now = Clock::now();
    return Entry{std::move(*conn), now, now};
  }

  // Keeps the connection for reuse when `reusable` (and the pool has room and it is neither
  // broken nor too old), else closes it.
  void Release(Entry entry, bool reusable) EXCLUDES(mu_) {
    std::unique_ptr<C> doomed;
    base::MutexLock lock(&mu_);
    const auto now = Clock::now();
    entry.returned = now;
    if (!reusable || closed_ || Broken(*entry.conn) || Expired(entry, now, false) ||
        static_cast<int>(idle_.size()) >= settings_.max_idle) {
      --open_;
      doomed = std::move(entry.conn);
    } else {
      idle_.push_back(std::move(entry));
    }
    cv_.Signal();
    lock.Unlock();
  }

  void Close() EXCLUDES(mu_) {
    std::deque<Entry> idle;
    base::MutexLock lock(&mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    cv_.SignalAll();
    lock.Unlock();
  }

 private:
  // A dial that failed gives its place back.
  void Forget() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    --open_;
    cv_.Signal();
  }

  bool Expired(const Entry& e, Clock::time_point now, bool idle) const {
    if (settings_.max_lifetime.count() > 0 && now - e.created >= settings_.max_lifetime) return true;
    if (idle && settings_.max_idle_time.count() > 0 && now - e.returned >= settings_.max_idle_time) return true;
    return false;
  }

  static bool Broken(const C& conn) {
    if constexpr (requires { conn.Broken(); }) {
      return conn.Broken();
    } else {
      return false;
    }
  }

  const Dialer dial_;
  const PoolSettings settings_;
  const base::Error& closed_error_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Entry> idle_ GUARDED_BY(mu_);
  int open_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace quillo::dbconn
