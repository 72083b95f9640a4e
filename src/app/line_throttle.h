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
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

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
  void FlushLocked();
  bool DueLocked() const;

  std::function<void(const std::string&)> emit_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  std::string pending_;
  bool has_new_ = false;
  std::optional<Clock::time_point> last_emit_;
  std::mutex stop_mu_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  bool closed_ = false;
  std::thread ticker_;
};

}  // namespace quillo::app
