#include "sshconn/link_pace.h"

#include <algorithm>

namespace quillo::sshconn {

void LinkPace::RoundTrip(Clock::duration rtt) {
  if (rtt < Clock::duration::zero()) return;
  if (!shortest_ || rtt < *shortest_) shortest_ = rtt;
}

void LinkPace::Delivered(std::size_t bytes, Clock::time_point now) {
  if (!window_start_) {
    // The first answer opens the window; its bytes were on their way before it.
    window_start_ = now;
    return;
  }
  window_bytes_ += bytes;
  const auto age = now - *window_start_;
  if (age < kRateWindow) return;
  if (age > kStaleWindow) {
    // A pause between transfers, not the link's rate: start over.
    window_start_ = now;
    window_bytes_ = 0;
    return;
  }
  rates_[windows_++ % kRateWindows] = static_cast<double>(window_bytes_) / std::chrono::duration<double>(age).count();
  window_start_ = now;
  window_bytes_ = 0;
}

std::size_t LinkPace::Budget() const {
  if (windows_ == 0 || !shortest_) return kMinBudget;
  const double rate = *std::max_element(rates_.begin(), rates_.end());
  const double seconds = std::chrono::duration<double>(2 * *shortest_ + kQueueTarget).count();
  const double budget = rate * seconds;
  if (budget >= static_cast<double>(kMaxBudget)) return kMaxBudget;
  return std::max(kMinBudget, static_cast<std::size_t>(budget));
}

std::size_t LinkPace::Chunk(std::size_t largest) const {
  return std::clamp(Budget() / 4, std::min(kMinChunk, largest), largest);
}

}  // namespace quillo::sshconn
