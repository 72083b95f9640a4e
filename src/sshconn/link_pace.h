// LinkPace: how many bytes of bulk transfer (file reads and writes) an SFTP client keeps in
// flight, from what the link has shown it can carry. Bytes requested but not yet answered
// sit in the link ahead of any later request, so on a slow line a fixed deep pipeline
// (OpenSSH's 2 MB) makes a folder listing wait behind tens of seconds of file data. The pace
// keeps the bulk in flight near what the link delivers in two round trips and a little
// more (about as BBR sizes its window): a fast link still fills, a slow one queues little.
//
//   budget = delivery rate × (2 × shortest round trip + kQueueTarget),
//            between kMinBudget and kMaxBudget
//
// The delivery rate is the best of the last kRateWindows windows of kRateWindow each, so
// a pause (nothing asked) does not shrink it; the shortest round trip is that of any
// request since the client started. Before the first window it allows kMinBudget, and the
// budget grows about twofold a round trip while the link keeps up.
//
// Thread safety: none; the SFTP client calls it under its own lock.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

namespace quillo::sshconn {

class LinkPace {
 public:
  using Clock = std::chrono::steady_clock;

  // Queueing beyond the round trips that the budget allows for.
  static constexpr std::chrono::milliseconds kQueueTarget{50};
  static constexpr std::size_t kMinBudget = 32 * 1024;
  // As deep as OpenSSH's pipeline (64 requests of 32 KiB) may get on a fast link.
  static constexpr std::size_t kMaxBudget = 2 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kRateWindow{200};
  static constexpr std::size_t kRateWindows = 8;
  // A window that saw no answer for this long spans a pause and is dropped.
  static constexpr std::chrono::milliseconds kStaleWindow{1000};
  // The smallest bulk request asked for, however slow the link: smaller ones cost more in
  // framing than they save in waiting.
  static constexpr std::size_t kMinChunk = 8 * 1024;

  // A request's answer came `rtt` after it went out.
  void RoundTrip(Clock::duration rtt);
  // `bytes` of bulk data were answered at `now`.
  void Delivered(std::size_t bytes, Clock::time_point now);
  std::size_t Budget() const;
  // The size of one bulk request, at most `largest`: a quarter of the budget, so several
  // are in flight, never below kMinChunk.
  std::size_t Chunk(std::size_t largest) const;

 private:
  std::optional<Clock::duration> shortest_;
  std::optional<Clock::time_point> window_start_;
  std::size_t window_bytes_ = 0;
  std::array<double, kRateWindows> rates_{};  // bytes per second
  std::size_t windows_ = 0;
};

}  // namespace quillo::sshconn
