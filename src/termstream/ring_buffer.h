// RingBuffer keeps the newest bytes of one terminal's output, so the assistant can read the
// recent screen as context. A wrap-around array of `capacity` bytes: a write copies only its
// own bytes (every read of a terminal flood passes here, so a write must not cost a copy
// of the whole buffer), and Tail joins at most two ranges.
//
// Thread safety: every method may be called from any thread; each holds the buffer's lock
// for its whole run, so a reader never sees half a write.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace quillo::termstream {

inline constexpr std::size_t kTerminalRingBytes = 65536;

class RingBuffer {
 public:
  // A capacity of 0 stores nothing.
  explicit RingBuffer(std::size_t capacity);

  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  void Write(std::string_view p);
  // At most the last `n` stored bytes, starting on a UTF-8 character boundary: leading
  // continuation bytes are dropped. Empty when n <= 0.
  std::string Tail(long n) const;
  std::size_t Len() const;

 private:
  mutable base::Mutex mu_;
  std::string buf_ GUARDED_BY(mu_);  // cap_ bytes once anything was written
  std::size_t start_ GUARDED_BY(mu_) = 0;  // the oldest stored byte
  std::size_t len_ GUARDED_BY(mu_) = 0;
  const std::size_t cap_;
};

}  // namespace quillo::termstream
