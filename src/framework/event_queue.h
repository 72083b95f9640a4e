// EventQueue: events waiting for one page, already in wire form, in emit order.
//
// Most entries are one JSON list element ["name",data]; Take joins those queued into one
// JSON list text, so a page gets many events per delivery. A host whose transport carries
// bytes may queue byte-stream pieces raw (PushBytes): Take hands those on as one binary
// frame per run of pieces of one stream, the name's length (2 bytes, big-endian), the
// name, then the bytes, so they cost the page no text decoding. `wake` is called after a
// push that found the queue empty, outside the lock, so the host can schedule a delivery;
// while the pushing thread holds a base::WakeBatch, at its end (so the pieces of one read
// of output are all queued when the host takes them, and leave in few frames).
//
// Thread safety: every method from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/mutex.h"

namespace quillo::framework {

// ["name",data] for one event, as compact JSON.
std::string EventPiece(std::string_view name, const base::Json& data);

class EventQueue {
 public:
  explicit EventQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

  // The longest stream name a binary frame can carry.
  static constexpr std::size_t kMaxStreamName = 0xffff;

  void Push(std::string piece);
  // Raw bytes of stream `name` (1 to kMaxStreamName bytes long).
  void PushBytes(std::string_view name, std::string bytes);

  struct Frame {
    std::string data;  // empty when nothing was queued
    bool binary = false;
  };
  // What is at the front, up to `max_bytes` (always at least one entry): queued events as
  // "[e1,e2,…]" wrapped in `prefix` and `suffix` (a host's frame around it, in the same
  // buffer), or the raw pieces of one stream as a binary frame.
  Frame Take(std::size_t max_bytes, std::string_view prefix = {}, std::string_view suffix = {});
  bool Empty() const;
  void Clear();

 private:
  struct Entry {
    std::string data;    // a JSON piece, or a stream's raw bytes
    std::string stream;  // the stream's name; empty for a JSON piece
  };
  void PushEntry(Entry entry);

  const std::function<void()> wake_;
  mutable base::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

}  // namespace quillo::framework
