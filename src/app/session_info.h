// SessionInfo of a live terminal, built the same way by every service that opens or
// reconnects one, and the local user name that local terminals show.
//
// Thread safety: free functions; the sessions and shells are safe to read from any thread.
#pragma once

#include <string>

#include "app/api/SessionRecords.h"
#include "localshell/shell.h"
#include "sshconn/session.h"

namespace quillo::app {

SessionInfo SshSessionInfo(const sshconn::Session& s);
SessionInfo LocalShellInfo(const localshell::Shell& s);

// $USER when set, else the account's name, else "local".
std::string LocalUser();

}  // namespace quillo::app
