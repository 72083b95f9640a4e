#include "framework/event_queue.h"

namespace quillo::framework {

namespace {

// Texts the JSON writer would write unchanged between quotes: printable ASCII without
// quote, backslash and the characters it escapes for pages (<, >, &).
bool PlainText(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

void AppendJsonText(std::string& out, std::string_view s) {
  if (PlainText(s)) {
    out.push_back('"');
    out.append(s);
    out.push_back('"');
  } else {
    out.append(base::JsonCompact(base::Json(std::string(s))));
  }
}

}  // namespace

std::string EventPiece(std::string_view name, const base::Json& data) {
  // Stream pieces (base64 texts) are most of the traffic: they skip the general writer.
  std::string piece;
  if (data.is_string()) {
    const auto& text = data.get_ref<const std::string&>();
    piece.reserve(name.size() + text.size() + 8);
    piece.push_back('[');
    AppendJsonText(piece, name);
    piece.push_back(',');
    AppendJsonText(piece, text);
    piece.push_back(']');
    return piece;
  }
  piece.push_back('[');
  AppendJsonText(piece, name);
  piece.push_back(',');
  piece.append(base::JsonCompact(data));
  piece.push_back(']');
  return piece;
}

void EventQueue::Push(std::string piece) {
  bool was_empty;
  {
    base::MutexLock lock(&mu_);
    was_empty = pieces_.empty();
    pieces_.push_back(std::move(piece));
  }
  if (was_empty && wake_) wake_();
}

std::string EventQueue::TakeBatch(std::size_t max_bytes, std::string_view prefix, std::string_view suffix) {
  std::deque<std::string> taken;
  std::size_t size = 0;
  {
    base::MutexLock lock(&mu_);
    while (!pieces_.empty()) {
      std::size_t next = pieces_.front().size() + 1;
      if (!taken.empty() && size + next + 1 > max_bytes) break;
      size += next;
      taken.push_back(std::move(pieces_.front()));
      pieces_.pop_front();
    }
  }
  if (taken.empty()) return {};
  // Joined outside the lock, into one buffer of the final size.
  std::string batch;
  batch.reserve(prefix.size() + size + 1 + suffix.size());
  batch.append(prefix);
  batch.push_back('[');
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) batch.push_back(',');
    batch.append(taken[i]);
  }
  batch.push_back(']');
  batch.append(suffix);
  return batch;
}

bool EventQueue::Empty() const {
  base::MutexLock lock(&mu_);
  return pieces_.empty();
}

}  // namespace quillo::framework
