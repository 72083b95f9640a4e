// A bounded poll for tests: waits for a condition that other threads make true, without bare
// sleeps. Stateless; call from any thread.
#pragma once

#include <chrono>
#include <thread>

namespace quillo::testing {

// Polls `done` every `every` until it holds or `limit` passes; whether it held (checked once
// more at the limit, so a slow last step still counts).
template <class Pred>
bool WaitFor(Pred&& done, std::chrono::milliseconds limit = std::chrono::seconds(15),
             std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace quillo::testing
