/*
 * Offer overwrites one pending line and sends it if due, a ticker thread sends what had to wait,
 * and Close sends the rest.
 */
#include "app/line_throttle.h"

namespace quillo::app {

LineThrottle::LineThrottle(std::function<void(const std::string&)> emit, std::function<Clock::time_point()> now)
    : emit_(std::move(emit)), now_(std::move(now)) {
  ticker_ = std::thread([this] { Tick(); });
}

LineThrottle::~LineThrottle() { Close(); }

// After an emit at 0 ms, lines at 30 and 60 ms wait; the second replaces the first.
bool LineThrottle::DueLocked() const { return !last_emit_ || now_() - *last_emit_ >= kInterval; }

void LineThrottle::FlushLocked() {
  emit_(pending_);
  has_new_ = false;
  // Read after emit_ returns, so a slow emit delays the next line further.
  last_emit_ = now_();
}

void LineThrottle::Offer(std::string line) {
  base::MutexLock lock(&mu_);
  pending_ = std::move(line);
  has_new_ = true;
  if (DueLocked()) FlushLocked();
}

void LineThrottle::Tick() {
  base::MutexLock stop_lock(&stop_mu_);
  while (!stop_cv_.WaitFor(&stop_mu_, kInterval, [this] {
    stop_mu_.AssertHeld();
    return stop_;
  })) {
    base::MutexLock lock(&mu_);
    if (has_new_ && DueLocked()) FlushLocked();
  }
}

void LineThrottle::Close() {
  {
    base::MutexLock lock(&stop_mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
  }
  stop_cv_.SignalAll();
  // stop_mu_ must be free here, since the ticker retakes it to wake up.
  ticker_.join();
  base::MutexLock lock(&mu_);
  if (has_new_) FlushLocked();
}

}  // namespace quillo::app
