// One-shot and streamed commands on this machine: "/bin/sh -c COMMAND" with the local
// shells' environment (Environ), in a process group of its own that is killed whole on a
// time-out or a cancel. The local twins of Session::Run and Session::RunStream.
//
// Thread safety: free functions; every call has its own process; any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sshconn/remote_command.h"

namespace quillo::localshell {

extern const base::Error kLocalCommandTimedOut;  // "local command timed out"

// The longest line RunStream hands over; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxStreamLine = 1 << 20;

// The standard output of a command that succeeded. A failed one gives RunError's error
// (`failure`, when given, gets the whole record); one still running after `timeout` is
// killed and gives kLocalCommandTimedOut; one still running when `ctx` ends is killed and
// gives the context's error; a failure to start is returned as it is.
base::Result<std::string> RunLocal(const base::Context& ctx, const std::string& command,
                                   std::chrono::milliseconds timeout, sshconn::RunError* failure = nullptr);
base::Result<std::string> RunLocal(const std::string& command, std::chrono::milliseconds timeout,
                                   sshconn::RunError* failure = nullptr);

// Every non-empty trimmed line of standard output and standard error, each read on a task
// of its own (so two calls of `on_line` may overlap), until the command ends (its exit
// error, if any) or `ctx` ends (the group is killed, then the context's error). `on_line`
// never runs after the return.
base::Status RunStream(const base::Context& ctx, const std::string& command,
                       const std::function<void(std::string_view line)>& on_line);

}  // namespace quillo::localshell
