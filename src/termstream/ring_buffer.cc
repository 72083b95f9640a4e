/*
 * Stores bytes in a ring described by the oldest byte's index and a length; once full, a write
 * moves the start past the bytes it overwrote.
 */
#include "termstream/ring_buffer.h"

#include <algorithm>
#include <cstring>

namespace quillo::termstream {

RingBuffer::RingBuffer(std::size_t capacity) : cap_(capacity) {}

void RingBuffer::Write(std::string_view p) {
  base::MutexLock lock(&mu_);
  // A capacity of 0 must return here, since the wrap below would divide by zero.
  if (cap_ == 0 || p.empty()) return;
  if (buf_.empty()) buf_.resize(cap_);
  if (p.size() >= cap_) {
    std::memcpy(buf_.data(), p.data() + p.size() - cap_, cap_);
    start_ = 0;
    len_ = cap_;
    return;
  }
  // Written at the end, in at most two copies around the wrap.
  std::size_t end = (start_ + len_) % cap_;
  std::size_t first = std::min(p.size(), cap_ - end);
  std::memcpy(buf_.data() + end, p.data(), first);
  std::memcpy(buf_.data(), p.data() + first, p.size() - first);
  // Old bytes this write overwrites. With cap_ 8, start_ 0, len_ 6 and 4 new bytes, two land at 6
  // and two at 0; over is 2, so start_ becomes 2 and len_ 8.
  std::size_t over = len_ + p.size() > cap_ ? len_ + p.size() - cap_ : 0;
  start_ = (start_ + over) % cap_;
  len_ += p.size() - over;
}

std::string RingBuffer::Tail(long n) const {
  base::MutexLock lock(&mu_);
  if (n <= 0 || len_ == 0) return {};
  std::size_t take = std::min(static_cast<std::size_t>(n), len_);
  std::size_t from = (start_ + len_ - take) % cap_;
  std::string out;
  out.reserve(take);
  std::size_t first = std::min(take, cap_ - from);
  out.append(buf_, from, first);
  out.append(buf_, 0, take - first);
  std::size_t skip = 0;
  while (skip < out.size() && (static_cast<unsigned char>(out[skip]) & 0xC0) == 0x80) ++skip;
  out.erase(0, skip);
  return out;
}

std::size_t RingBuffer::Len() const {
  base::MutexLock lock(&mu_);
  return len_;
}

}  // namespace quillo::termstream
