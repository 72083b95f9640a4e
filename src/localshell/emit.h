// The page-event sink this area's managers are given (see events/emit.h).
#pragma once

#include "events/emit.h"

namespace quillo::localshell {

using events::EmitFunc;

}  // namespace quillo::localshell
