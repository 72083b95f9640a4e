#include "framework/event_queue.h"

#include "base/wake_batch.h"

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

void EventQueue::Push(std::string piece) { PushEntry(Entry{std::move(piece), {}}); }

void EventQueue::PushBytes(std::string_view name, std::string bytes) {
  PushEntry(Entry{std::move(bytes), std::string(name)});
}

void EventQueue::PushEntry(Entry entry) {
  bool was_empty;
  {
    base::MutexLock lock(&mu_);
    was_empty = entries_.empty();
    entries_.push_back(std::move(entry));
  }
  if (was_empty && wake_) base::WakeBatch::Wake(wake_);
}

EventQueue::Frame EventQueue::Take(std::size_t max_bytes, std::string_view prefix, std::string_view suffix) {
  std::deque<Entry> taken;
  std::size_t size = 0;
  {
    base::MutexLock lock(&mu_);
    // One kind a frame: JSON pieces, or the pieces of one stream.
    const std::string stream = entries_.empty() ? std::string() : entries_.front().stream;
    // A JSON piece adds its comma (or the opening bracket); the list's end is one more.
    const std::size_t framing = stream.empty() ? 1 : 0;
    while (!entries_.empty() && entries_.front().stream == stream) {
      std::size_t add = entries_.front().data.size() + framing;
      if (!taken.empty() && size + add + framing > max_bytes) break;
      size += add;
      taken.push_back(std::move(entries_.front()));
      entries_.pop_front();
    }
  }
  if (taken.empty()) return {};
  // Joined outside the lock, into one buffer of the final size.
  Frame frame;
  std::string& out = frame.data;
  if (!taken.front().stream.empty()) {
    frame.binary = true;
    const std::string& name = taken.front().stream;
    out.reserve(2 + name.size() + size);
    out.push_back(static_cast<char>(name.size() >> 8));
    out.push_back(static_cast<char>(name.size() & 0xff));
    out.append(name);
    for (const Entry& e : taken) out.append(e.data);
    return frame;
  }
  out.reserve(prefix.size() + size + 1 + suffix.size());
  out.append(prefix);
  out.push_back('[');
  for (std::size_t i = 0; i < taken.size(); ++i) {
    if (i) out.push_back(',');
    out.append(taken[i].data);
  }
  out.push_back(']');
  out.append(suffix);
  return frame;
}

void EventQueue::Clear() {
  base::MutexLock lock(&mu_);
  entries_.clear();
}

bool EventQueue::Empty() const {
  base::MutexLock lock(&mu_);
  return entries_.empty();
}

}  // namespace quillo::framework
