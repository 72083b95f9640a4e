// Shutdown steps: closing everything in a fixed order without freezing on a dead peer.
//
// Each step runs on a thread of its own and gets `limit` to finish; one that overruns is
// abandoned (it goes on by itself and ends with the process), logged, and the next step
// begins. Every finished step is logged too.
//
// Thread safety: RunShutdownSteps may be called from any thread; it blocks until every
// step finished or was abandoned.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"

namespace quillo::app {

struct ShutdownStep {
  std::string name;  // "stop all pollers"
  std::function<void()> run;
};

void RunShutdownSteps(const base::Logger& log, std::vector<ShutdownStep> steps, std::chrono::milliseconds limit);

}  // namespace quillo::app
