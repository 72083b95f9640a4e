// The shared error values of the terminal sessions, tested with base::Is through wrapping.
//
// Thread safety: immutable values.
#pragma once

#include "base/error.h"
#include "termstream/terminal.h"

namespace quillo::sshconn {

inline const base::Error& kSessionNotFound = termstream::kTerminalNotFound;  // "session not found"
extern const base::Error kSessionNotConnected;  // "session is not connected"
extern const base::Error kSessionClosed;        // "session is closed"
extern const base::Error kTooManySessions;      // "too many open sessions"

}  // namespace quillo::sshconn
