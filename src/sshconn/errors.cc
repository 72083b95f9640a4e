#include "sshconn/errors.h"

namespace quillo::sshconn {

const base::Error kSessionNotConnected("session is not connected");
const base::Error kSessionClosed("session is closed");
const base::Error kTooManySessions("too many open sessions");
const base::Error kNoShell("the server offers no shell");
const base::Error kInputNotTaken("the server is not taking input");

}  // namespace quillo::sshconn
