// PluginsAPI: the page's view of the assistant's plug-ins. Status reports the connections
// of the process's plug-in manager with their tools and the loading warnings; Available
// lists what the release server offers for this platform; Install downloads chosen
// plug-ins into the plug-ins folder in the background, with "plugin:progress",
// "plugin:done" and "plugin:error" events. Installed files are connected at the next start:
// the manager loads once per process.
//
// Thread safety: every operation may run concurrently. One install runs at a time (an
// atomic busy flag, set by one compare-and-set, cleared by the task after its last event).
// The destructor cancels a running install and waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/PluginsAPI.h"
#include "app/frontend.h"
#include "app/single_task.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/plugin/manager.h"

namespace quillo::app {

// A release file's plug-in name: without a leading "yuq-", then without a trailing ".exe".
std::string NormPluginFile(std::string_view file);

class PluginsAPI {
 public:
  struct Config {
    std::string base;        // the release server; empty: the agent library's default
    std::string plugin_dir;  // empty: the plug-ins folder of the agent library's home
    // The manager Status reports on; unset: the process's shared manager.
    std::function<harness::plugin::Manager&()> manager;
    std::chrono::milliseconds probe_timeout{15000};
  };

  explicit PluginsAPI(Frontend& front);
  PluginsAPI(Frontend& front, Config config);
  ~PluginsAPI();
  PluginsAPI(const PluginsAPI&) = delete;
  PluginsAPI& operator=(const PluginsAPI&) = delete;

  // Never fails.
  base::Result<PluginStatusView> Status();
  base::Result<std::vector<std::string>> Available();
  // Starts the install and returns at once; later failures come as "plugin:error".
  base::Status Install(const std::vector<std::string>& names);

 private:
  void RunInstall(const std::vector<std::string>& names);

  Frontend& front_;
  Config config_;
  base::Context life_ = base::Context::Background().WithCancel();
  SingleTask install_;  // last: it waits for the task, which uses the members above
};

}  // namespace quillo::app
