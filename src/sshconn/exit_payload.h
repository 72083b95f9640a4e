// How a remote channel's end is reported: the {"code", "message"} payload of
// "term:<id>:exit" and "exec:<id>:exit", and the error of a one-off command that failed.
//
// Free functions; any thread.
#pragma once

#include <optional>

#include "base/error.h"
#include "base/json.h"
#include "sshconn/conn.h"

namespace quillo::sshconn {

// The condition behind every failed command's error ("remote command failed"); the
// error's own text says how ("exit status 2", "killed by signal KILL", …).
extern const base::Error kCommandFailed;

base::Json ExitPayload(const ChannelEnd& end);

// Nothing for exit status 0, else the error, which wraps kCommandFailed (or the channel's
// own error when the connection ended it).
std::optional<base::Error> ExitError(const ChannelEnd& end);

}  // namespace quillo::sshconn
