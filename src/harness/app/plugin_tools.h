// The MCP plug-in manager as a harness's plug-in tools: every agent's registry gets the
// manager's tools, and the names of those not marked read-only become the agent's plan-mode
// block list. A front end's plug-in source gives one over the process's manager
// (SharedManagerPlugins).
//
// Thread safety: the manager is thread-safe, so one ManagerPlugins serves any number of
// harnesses and threads.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness/app/harness.h"
#include "harness/plugin/manager.h"

namespace harness::app {

class ManagerPlugins : public PluginTools {
 public:
  explicit ManagerPlugins(std::shared_ptr<const plugin::Manager> manager) : manager_(std::move(manager)) {}
  std::set<std::string> RegisterTools(tools::Registry& registry) override { return manager_->RegisterInto(registry); }
  std::vector<std::string> Warnings() const override { return manager_->Warnings(); }

 private:
  const std::shared_ptr<const plugin::Manager> manager_;
};

// A plug-in source: the process's manager (plugin::Shared, loaded with `settings` on first
// use), which is never destroyed and so is held without ownership.
inline std::shared_ptr<PluginTools> SharedManagerPlugins(const config::Settings& settings) {
  plugin::Manager& m = plugin::Shared(&settings);
  return std::make_shared<ManagerPlugins>(std::shared_ptr<const plugin::Manager>(&m, [](const plugin::Manager*) {}));
}

}  // namespace harness::app
