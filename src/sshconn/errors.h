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
// Keystrokes to a connection whose server refused the shell or ended it at once.
extern const base::Error kNoShell;              // "the server offers no shell"
// Input the server did not take within the input wait (a silent link): what was not sent
// is dropped, and the caller is told so.
extern const base::Error kInputNotTaken;  // "the server is not taking input"

}  // namespace quillo::sshconn
