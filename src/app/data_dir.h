// The data folder: $XDG_CONFIG_HOME/quillo, else ~/.config/quillo, made with mode 0700.
//
// Thread safety: reads the environment; call while starting up.
#pragma once

#include <string>

#include "base/error.h"

namespace quillo::app {

base::Result<std::string> AppDataDir();

}  // namespace quillo::app
