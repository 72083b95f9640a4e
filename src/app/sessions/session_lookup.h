// The live terminal behind a session id, SSH session first, local shell second, as one
// termstream::Terminal for typing, resizing, ending and asking whether it still runs. The
// sessions service uses it for input, resizes and disconnects.
//
// Thread safety: ResolveSession holds no lock of its own (the managers' locks cover their
// lookups); the terminal it returns may be used from any thread.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "localshell/shell.h"
#include "sshconn/manager.h"
#include "termstream/terminal.h"

namespace quillo::app {

// An SSH session's terminal goes through `ssh` by id (so it fails with "session not
// found" once that session has gone); a local shell's calls the shell itself and closes
// through `local`. An unknown id gives termstream::kTerminalNotFound. Both managers must
// outlive the terminal.
base::Result<std::shared_ptr<termstream::Terminal>> ResolveSession(sshconn::SessionManager& ssh,
                                                                   localshell::Manager& local, const std::string& id);

}  // namespace quillo::app
