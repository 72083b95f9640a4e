// The process's one manager and its warm-up at program start.
#include <thread>

#include "harness/plugin/manager.h"

namespace harness::plugin {

namespace qb = quillo::base;

namespace {

constexpr std::string_view kBuildDisablePlugins = HARNESS_BUILD_DISABLE_PLUGINS;

qb::Mutex shared_mu;
// Never destroyed: plug-in tools may still be called while the process ends.
Manager* shared_manager GUARDED_BY(shared_mu) = nullptr;

}  // namespace

Manager& Shared(const config::Settings* settings) {
  qb::MutexLock lock(&shared_mu);
  if (shared_manager == nullptr) {
    shared_manager = new Manager();
    if (kBuildDisablePlugins == "1") {
      shared_manager->MarkLoaded();
    } else {
      shared_manager->Load(settings);
    }
  }
  return *shared_manager;
}

std::thread WarmPluginManager(std::shared_ptr<const qb::Logger> log) {
  return std::thread([log = std::move(log)] {
    auto loaded = config::LoadFileForUpdate();
    config::Settings settings = loaded ? std::move(*loaded) : config::Settings{};
    for (const std::string& w : Shared(&settings).Warnings()) log->Warn("ai plugin", {{"detail", w}});
  });
}

}  // namespace harness::plugin
