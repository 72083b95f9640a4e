// The MCP plug-in manager as a harness's plug-in tools: every agent's registry gets the
// manager's tools, and the names of those not marked read-only become the agent's plan-mode
// block list. A front end's plug-in source gives one over the process's manager
// (plugin::Shared, never destroyed, held by a non-owning pointer).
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

}  // namespace harness::app
