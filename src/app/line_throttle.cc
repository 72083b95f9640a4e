#include "app/line_throttle.h"

namespace quillo::app {

LineThrottle::LineThrottle(std::function<void(const std::string&)> emit, std::function<Clock::time_point()> now)
    : emit_(std::move(emit)), now_(std::move(now)) {
  ticker_ = std::thread([this] { Tick(); });
}

LineThrottle::~LineThrottle() { Close(); }

bool LineThrottle::DueLocked() const { return !last_emit_ || now_() - *last_emit_ >= kInterval; }

void LineThrottle::FlushLocked() {
  emit_(pending_);
  has_new_ = false;
  last_emit_ = now_();
}

void LineThrottle::Offer(std::string line) {
  std::lock_guard lock(mu_);
  pending_ = std::move(line);
  has_new_ = true;
  if (DueLocked()) FlushLocked();
}

void LineThrottle::Tick() {
  std::unique_lock stop_lock(stop_mu_);
  while (!stop_cv_.wait_for(stop_lock, kInterval, [this] { return stop_; })) {
    std::lock_guard lock(mu_);
    if (has_new_ && DueLocked()) FlushLocked();
  }
}

void LineThrottle::Close() {
  {
    std::lock_guard lock(stop_mu_);
    if (closed_) return;
    closed_ = true;
    stop_ = true;
  }
  stop_cv_.notify_all();
  ticker_.join();
  std::lock_guard lock(mu_);
  if (has_new_) FlushLocked();
}

}  // namespace quillo::app
