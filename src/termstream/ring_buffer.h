// RingBuffer keeps the newest bytes of one terminal's output, so the assistant can read the
// recent screen as context. It is one contiguous byte string rather than a wrap-around
// array: an overflowing write costs one copy of `capacity` bytes and Tail is one copy of a
// contiguous range, which is cheap at the 64 KiB terminals use.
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
  std::string buf_ GUARDED_BY(mu_);
  const std::size_t cap_;
};

}  // namespace quillo::termstream
