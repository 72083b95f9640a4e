// Waiting on a socket under a Context, for the drivers whose libraries give us their socket.
//
// Thread safety: free functions.
#pragma once

#include <chrono>

#include "base/context.h"

namespace quillo::dbconn {

enum class WaitResult { kReady, kTimeout, kDone, kError };

// Waits until `fd` is ready for `events` (poll flags), `timeout` passes (negative: no limit
// of its own) or `ctx` is done. The context is checked at least every 50 ms.
WaitResult WaitFd(const base::Context& ctx, int fd, short events, std::chrono::milliseconds timeout,
                  short* revents = nullptr);

}  // namespace quillo::dbconn
