// UpdateAPI: the page's road to the self-updater: the running version, whether the server
// has a newer release, the install in the background with "update:progress", "update:done"
// and "update:error" events, and the restart into the new executable.
//
// One install at a time (an atomic busy flag). The check and the download are bounded in
// time, so a stalled server cannot leave the service busy for ever. Restart quits only
// once the replacement process runs; when it cannot start, the program stays and says why.
//
// Thread safety: every operation may run concurrently; the install task is the only caller
// of its progress callback. The destructor cancels a running install and waits for it.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "app/api/UpdateAPI.h"
#include "app/frontend.h"
#include "app/single_task.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quillo::app {

class UpdateAPI {
 public:
  struct Config {
    std::string version;                      // the running version; "dev" never checks
    std::string base;                         // empty: the self-updater's Base()
    std::string exe;                          // empty: the running executable
    std::chrono::milliseconds check_timeout{15000};
    std::chrono::milliseconds stall_timeout{30000};
    std::chrono::milliseconds restart_delay{500};
  };
  // The version this program was built as ("0.0.7" unless the build names another).
  static std::string_view BuildVersion();

  explicit UpdateAPI(Frontend& front);
  UpdateAPI(Frontend& front, Config config);
  ~UpdateAPI();

  base::Result<std::string> GetVersion();
  base::Result<UpdateCheckResult> CheckUpdate();
  // Starts the install and returns at once; "更新已在进行中" while one runs.
  base::Status ApplyUpdate();
  base::Status Restart();

 private:
  void RunInstall();

  Frontend& front_;
  Config config_;
  base::Context life_ = base::Context::Background().WithCancel();
  base::Mutex mu_;
  std::thread restart_ GUARDED_BY(mu_);
  SingleTask install_;  // last: it waits for the task, which uses the members above
};

}  // namespace quillo::app
