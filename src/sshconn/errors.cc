#include "sshconn/errors.h"

namespace quillo::sshconn {

const base::Error kSessionNotConnected("session is not connected");
const base::Error kSessionClosed("session is closed");
const base::Error kTooManySessions("too many open sessions");

}  // namespace quillo::sshconn
