// EventQueue: events waiting for one page, already in wire form, in emit order.
//
// Each entry is one JSON list element ["name",data]; TakeBatch joins what is queued into
// one JSON list text, so a page gets many events per delivery. `wake` is called after a
// Push that found the queue empty, outside the lock, so the host can schedule a delivery.
//
// Thread safety: Push and TakeBatch from any thread.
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

  void Push(std::string piece);
  // Up to `max_bytes` of queued events (always at least one) as "[e1,e2,…]"; "" when empty.
  // `prefix` and `suffix` wrap the list in the same buffer (a host's frame around it).
  std::string TakeBatch(std::size_t max_bytes, std::string_view prefix = {}, std::string_view suffix = {});
  bool Empty() const;

 private:
  const std::function<void()> wake_;
  mutable base::Mutex mu_;
  std::deque<std::string> pieces_ GUARDED_BY(mu_);
};

}  // namespace quillo::framework
