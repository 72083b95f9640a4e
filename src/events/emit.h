// EmitFunc: how a manager hands one page event (name and JSON payload) to whoever sends
// events on; App gives each manager one that calls App::Emit. Called from the managers'
// own threads, so it must be safe to call concurrently.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"

namespace quillo::events {

using EmitFunc = std::function<void(std::string_view name, const base::Json& payload)>;

}  // namespace quillo::events
