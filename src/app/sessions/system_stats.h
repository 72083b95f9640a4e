// The load figures of a session's remote host: the embedded shell script that measures
// them (a Linux and a macOS branch, chosen by `uname`), the command line that runs it, and
// the reading of its one-line JSON answer.
//
// Thread safety: free functions over constant data.
#pragma once

#include <string>
#include <string_view>

#include "app/api/SessionsAPI.h"
#include "base/error.h"

namespace quillo::app {

// The script as the remote `sh` runs it; prints one JSON object with "cpu", "memUsed",
// "memTotal", "diskUsed", "diskTotal", "rxBps", "txBps" and nothing after it.
std::string_view SystemStatsScript();

// "sh -c '<script>'", every single quote of the script written as '\''.
std::string SystemStatsCommand();

// The script's output as SystemStats (absent keys stay 0); "unexpected stats output: %q"
// over the first 160 bytes of the trimmed output when it is not one JSON object.
base::Result<SystemStats> ParseSystemStats(std::string_view output);

}  // namespace quillo::app
