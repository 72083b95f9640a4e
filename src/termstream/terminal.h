// Terminal: a live terminal found by id, whatever carries it (an SSH session's shell or a
// local shell), as one small interface for typing, resizing and ending it. TerminalKind
// names the carrier; its text ("ssh", "local") is used only where records meet the page.
//
// Thread safety: implementations allow every method from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::termstream {

// "session not found": no live terminal of either kind has the id. One value for both
// kinds, so callers test for it without knowing which manager looked.
extern const base::Error kTerminalNotFound;

enum class TerminalKind { kSsh, kLocal };

// "ssh" or "local".
std::string_view KindName(TerminalKind kind);

class Terminal {
 public:
  virtual ~Terminal() = default;

  virtual const std::string& id() const = 0;
  virtual TerminalKind kind() const = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Non-positive sizes are ignored.
  virtual base::Status Resize(int cols, int rows) = 0;
  // Ends the terminal for good: removed from its manager, "term:<id>:closed" sent once.
  virtual base::Status Close() = 0;
  // Its process or connection runs and has neither ended nor been closed.
  virtual bool Active() const = 0;
};

}  // namespace quillo::termstream
