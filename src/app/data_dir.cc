/*
 * Picks the user's configuration root from the environment and creates the application's folder
 * there before handing back its path.
 */
#include "app/data_dir.h"

#include <cstdlib>

#include "base/files.h"

namespace quillo::app {

base::Result<std::string> AppDataDir() {
  std::string base;
  // An empty or relative value is passed over and HOME is tried.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::string(home) + "/.config";
  } else {
    return base::Fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  }
  std::string dir = base + "/quillo";
  if (auto st = base::MakeDirs(dir, 0700); !st) return std::unexpected(st.error());
  return dir;
}

}  // namespace quillo::app
