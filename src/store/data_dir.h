// The per-user data folder: "quillo" in the user's configuration folder ($XDG_CONFIG_HOME,
// else ~/.config), created with mode 0700. A folder "varnel" left beside it by the
// program's former name is renamed to "quillo" when "quillo" does not exist yet.
//
// Thread safety: free functions; call once at start (the rename is not guarded against a
// second process starting at the same moment).
#pragma once

#include <sys/types.h>

#include <string>

#include "base/error.h"

namespace quillo::store {

inline constexpr mode_t kDataDirMode = 0700;

// $XDG_CONFIG_HOME when set (it must be absolute), else $HOME/.config.
base::Result<std::string> UserConfigDir();

// Where the data folder is (UserConfigDir()/quillo), without making it.
base::Result<std::string> DataDirPath();

// Finds or creates the data folder inside `config_dir`, moving a legacy folder first.
base::Result<std::string> DataDirIn(const std::string& config_dir);

// DataDirIn(UserConfigDir()).
base::Result<std::string> AppDataDir();

}  // namespace quillo::store
