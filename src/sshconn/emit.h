// EmitFunc: how sessions, shells and exec sessions send events to the page. The
// application object supplies its Emit; every event here carries exactly one payload
// value (null for the events without content).
//
// Thread safety: called from the connection pumps and from callers' threads at once.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"

namespace quillo::sshconn {

using EmitFunc = std::function<void(std::string_view name, base::Json payload)>;

}  // namespace quillo::sshconn
