// WaitFor: polls a condition every 20 ms until it holds or the limit passes, the bounded
// wait of tests that watch another thread's work (events, files, flags).
//
// Thread safety: a free function; `done` runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace quillo::testing {

inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace quillo::testing
