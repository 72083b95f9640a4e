#include "termstream/ring_buffer.h"

namespace quillo::termstream {

RingBuffer::RingBuffer(std::size_t capacity) : cap_(capacity) { buf_.reserve(capacity); }

void RingBuffer::Write(std::string_view p) {
  base::MutexLock lock(&mu_);
  if (cap_ == 0) return;
  if (p.size() > cap_) p = p.substr(p.size() - cap_);
  if (buf_.size() + p.size() <= cap_) {
    buf_.append(p);
    return;
  }
  // Keep the tail of the old bytes and the new ones in a fresh string of exactly cap_.
  std::size_t keep = cap_ - p.size();
  std::string next;
  next.reserve(cap_);
  next.append(buf_, buf_.size() - keep, keep);
  next.append(p);
  buf_.swap(next);
}

std::string RingBuffer::Tail(long n) const {
  base::MutexLock lock(&mu_);
  if (n <= 0 || buf_.empty()) return {};
  std::size_t start = static_cast<std::size_t>(n) >= buf_.size() ? 0 : buf_.size() - static_cast<std::size_t>(n);
  while (start < buf_.size() && (static_cast<unsigned char>(buf_[start]) & 0xC0) == 0x80) ++start;
  return buf_.substr(start);
}

std::size_t RingBuffer::Len() const {
  base::MutexLock lock(&mu_);
  return buf_.size();
}

}  // namespace quillo::termstream
