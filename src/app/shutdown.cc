/*
 * Runs the closing steps one after another in list order, each with the full limit to itself, so
 * three steps can block for up to three limits.
 */
#include "app/shutdown.h"

#include <future>
#include <memory>
#include <thread>

namespace quillo::app {

void RunShutdownSteps(const base::Logger& log, std::vector<ShutdownStep> steps, std::chrono::milliseconds limit) {
  for (auto& step : steps) {
    // Shared with the thread, because an abandoned step still sets the promise after this
    // iteration has gone.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([run = std::move(step.run), done] {
      try {
        run();
      } catch (...) {
        // A step that throws still counts as ended; closing goes on.
      }
      done->set_value();
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) {
      log.Info("shutdown step done", {{"step", step.name}});
    } else {
      log.Warn("shutdown step abandoned", {{"step", step.name}, {"after_ms", std::to_string(limit.count())}});
    }
  }
}

}  // namespace quillo::app
