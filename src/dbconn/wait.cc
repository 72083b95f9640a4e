/*
 * Blocks a caller on one file descriptor by polling in short slices, so that a cancelled context
 * or a passed deadline is noticed between slices even when the socket stays silent. Each pass
 * checks the context, then the deadline, and then polls.
 */
#include "dbconn/wait.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace quillo::dbconn {

WaitResult WaitFd(const base::Context& ctx, int fd, short events, std::chrono::milliseconds timeout,
                  short* revents) {
  auto until = timeout.count() >= 0 ? std::chrono::steady_clock::now() + timeout
                                    : std::chrono::steady_clock::time_point::max();
  for (;;) {
    if (ctx.Done()) return WaitResult::kDone;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return WaitResult::kTimeout;
    auto slice = std::chrono::milliseconds(50);
    if (until != std::chrono::steady_clock::time_point::max()) {
      // The cast cuts off the fraction, so one millisecond is added: with 0.4 ms left the slice is
      // 1 ms, where 0 would spin without sleeping.
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                                  std::chrono::milliseconds(1));
    }
    if (auto left = ctx.Remaining()) {
      slice = std::min(slice, std::chrono::duration_cast<std::chrono::milliseconds>(*left) + std::chrono::milliseconds(1));
    }
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (rc < 0) {
      if (errno == EINTR) continue;
      return WaitResult::kError;
    }
    if (rc > 0) {
      if (revents) *revents = p.revents;
      return WaitResult::kReady;
    }
  }
}

}  // namespace quillo::dbconn
