#include "framework/event_queue.h"

namespace quillo::framework {

std::string EventPiece(std::string_view name, const base::Json& data) {
  std::string piece = "[";
  piece += base::JsonCompact(base::Json(std::string(name)));
  piece += ",";
  piece += base::JsonCompact(data);
  piece += "]";
  return piece;
}

void EventQueue::Push(std::string piece) {
  bool was_empty;
  {
    std::lock_guard lock(mu_);
    was_empty = pieces_.empty();
    pieces_.push_back(std::move(piece));
  }
  if (was_empty && wake_) wake_();
}

std::string EventQueue::TakeBatch(std::size_t max_bytes) {
  std::lock_guard lock(mu_);
  if (pieces_.empty()) return {};
  std::string batch = "[";
  while (!pieces_.empty()) {
    std::string& next = pieces_.front();
    if (batch.size() > 1 && batch.size() + next.size() + 2 > max_bytes) break;
    if (batch.size() > 1) batch += ",";
    batch += next;
    pieces_.pop_front();
  }
  batch += "]";
  return batch;
}

bool EventQueue::Empty() const {
  std::lock_guard lock(mu_);
  return pieces_.empty();
}

}  // namespace quillo::framework
