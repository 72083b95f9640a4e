/*
 * Gathers bytes in line_ across Feed calls and hands over a line at each '\n'; an unended last
 * piece waits for Finish.
 */
#include "base/lines.h"

#include <algorithm>

namespace quillo::base {

void LineSplitter::Emit() {
  // After a cut, a final '\r' is mid-line text and stays, since dropped bytes followed it.
  if (!cut_ && !line_.empty() && line_.back() == '\r') line_.pop_back();
  // The view is into line_, which is cleared right after.
  on_line_(line_, cut_);
  line_.clear();
  cut_ = false;
}

void LineSplitter::Feed(std::string_view chunk) {
  while (!chunk.empty()) {
    std::size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    if (!cut_) {
      std::size_t room = max_line_ - std::min(max_line_, line_.size());
      if (piece.size() > room) {
        line_.append(piece.substr(0, room));
        cut_ = true;
      } else {
        line_.append(piece);
      }
    }
    if (nl == std::string_view::npos) break;
    Emit();
    chunk.remove_prefix(nl + 1);
  }
}

void LineSplitter::Finish() {
  if (!line_.empty() || cut_) Emit();
}

}  // namespace quillo::base
