// The payload of "term:<id>:exit" and "exec:<id>:exit": {"code": …, "message": …}. A clean
// end is code 0, an exit status is that status, a signal is -1; the message stays empty.
//
// Free function; any thread.
#pragma once

#include "base/json.h"
#include "base/process.h"

namespace quillo::localshell {

inline base::Json ExitPayload(const base::ExitInfo& exit) {
  base::Json j = base::Json::object();
  j["code"] = exit.signal != 0 ? -1 : exit.code;
  j["message"] = "";
  return j;
}

}  // namespace quillo::localshell
