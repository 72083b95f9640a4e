// OutputMeter: an event sink for terminal floods. It counts the raw bytes of one
// terminal's output events and keeps only their last few kilobytes (a flood of hundreds of
// megabytes is never stored, unless asked to keep all), and acknowledges on request what it has counted into the
// flow table it is given (the one the terminal's manager lists its flows in), as the page does after drawing.
// Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "termstream/flow.h"
#include "termstream/pieces.h"

namespace quillo::testing {

class OutputMeter {
 public:
  static constexpr std::size_t kTail = 8192;

  explicit OutputMeter(std::shared_ptr<termstream::FlowTable> flows, bool keep_all = false)
      : flows_(std::move(flows)), keep_all_(keep_all) {}

  std::function<void(std::string_view, const base::Json&)> Sink() {
    return [this](std::string_view name, const base::Json& payload) {
      std::lock_guard lock(mu_);
      if (name.ends_with(":output")) {
        std::string_view bytes = termstream::StreamBytes(payload);
        total_ += bytes.size();
        tail_ += bytes;
        if (!keep_all_ && tail_.size() > 2 * kTail) tail_.erase(0, tail_.size() - kTail);
      } else if (name.ends_with(":exit")) {
        exited_ = true;
      }
      cv_.notify_all();
    };
  }

  std::size_t total() const {
    std::lock_guard lock(mu_);
    return total_;
  }
  bool exited() const {
    std::lock_guard lock(mu_);
    return exited_;
  }
  // The last kTail bytes at least; everything when keeping all.
  std::string tail() const {
    std::lock_guard lock(mu_);
    return tail_;
  }

  // Acknowledges everything counted so far for terminal `id`.
  void AckAll(const std::string& id) {
    std::size_t n;
    {
      std::lock_guard lock(mu_);
      n = total_ - acked_;
      acked_ = total_;
    }
    flows_->Ack(id, n);
  }

  // Acknowledges as output arrives until the terminal's exit event (bounded).
  bool AckUntilExit(const std::string& id, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      AckAll(id);
      std::unique_lock lock(mu_);
      if (cv_.wait_for(lock, std::chrono::milliseconds(20), [&] { return exited_; })) return true;
    }
    return false;
  }

  // Waits (bounded) until the count has not grown for `quiet`; false when it kept growing.
  bool WaitStalled(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t last = total();
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(quiet);
      std::size_t now = total();
      if (now == last && now > 0) return true;
      last = now;
    }
    return false;
  }

  // Acknowledges as output arrives until the tail holds `marker` (bounded).
  bool AckUntil(const std::string& id, std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      AckAll(id);
      std::unique_lock lock(mu_);
      if (tail_.find(marker) != std::string::npos) return true;
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  const std::shared_ptr<termstream::FlowTable> flows_;
  const bool keep_all_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t total_ = 0, acked_ = 0;
  bool exited_ = false;
  std::string tail_;
};

}  // namespace quillo::testing
