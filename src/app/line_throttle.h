// Passes on the newest of a fast stream of lines at most about once per 100 ms and always
// delivers the last one (image-pull progress, for instance).
//
// The first line goes out at once; later ones wait until 100 ms have passed since the
// previous emit, and only the newest pending line is kept. Close delivers a line still
// pending, exactly once, after every earlier one.
//
// Thread safety: Offer may be called from any thread; emit is always called with the
// throttle's lock held, so lines never leave concurrently or out of order (emit must not
// call back into the throttle). Close is called once, after the last Offer.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace quillo::app {

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kInterval{100};

  // `now` is the clock the throttle reads (tests inject one); the ticker still ticks in
  // real time.
  explicit LineThrottle(std::function<void(const std::string&)> emit,
                        std::function<Clock::time_point()> now = Clock::now);
  ~LineThrottle();  // closes if Close was not called

  void Offer(std::string line);
  void Close();

 private:
  void Tick();
  void FlushLocked() REQUIRES(mu_);
  bool DueLocked() const REQUIRES(mu_);

  std::function<void(const std::string&)> emit_;
  std::function<Clock::time_point()> now_;
  // Lock order: stop_mu_ before mu_ (the ticker holds stop_mu_ while it flushes).
  base::Mutex stop_mu_ ACQUIRED_BEFORE(mu_);
  base::CondVar stop_cv_;
  bool stop_ GUARDED_BY(stop_mu_) = false;
  bool closed_ GUARDED_BY(stop_mu_) = false;
  base::Mutex mu_;  // held across emit_
  std::string pending_ GUARDED_BY(mu_);
  bool has_new_ GUARDED_BY(mu_) = false;
  std::optional<Clock::time_point> last_emit_ GUARDED_BY(mu_);
  std::thread ticker_;
};

}  // namespace quillo::app
