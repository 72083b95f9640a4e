// The event sink that shells and exec sessions report through: an event name and its one
// JSON payload (null for events without content). App supplies its Emit.
//
// Called from the sessions' own tasks; must be safe to call from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace quillo::localshell {

using EmitFunc = std::function<void(const std::string& name, const base::Json& payload)>;

}  // namespace quillo::localshell
