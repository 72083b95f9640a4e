/*
 * Finds the per-user folder and prepares it for use. UserConfigDir picks the base folder from the
 * environment, and DataDirIn moves a legacy folder into place if needed and then makes the data
 * folder. DataDirPath only computes the path, so the folder may not exist until AppDataDir or
 * DataDirIn has succeeded.
 */
#include "store/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace quillo::store {
namespace {

constexpr const char kDirName[] = "quillo";
constexpr const char kLegacyDirName[] = "varnel";

// Avoids a double slash: "/" and ".config" give "/.config", while "/home/u" gives
// "/home/u/.config".
std::string Join(const std::string& dir, const char* name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

base::Result<std::string> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] != '\0') {
    // A relative value is an error rather than a reason to fall back to HOME; an empty one counts
    // as unset.
    if (xdg[0] != '/') return base::Fail("path in $XDG_CONFIG_HOME is relative");
    return std::string(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') {
    return base::Fail("neither $XDG_CONFIG_HOME nor $HOME are defined");
  }
  return Join(home, ".config");
}

base::Result<std::string> DataDirIn(const std::string& config_dir) {
  std::string dir = Join(config_dir, kDirName);
  struct stat st;
  // Only a plainly missing folder triggers the move; any other status failure leaves the
  // legacy folder alone and lets MakeDirs report what is wrong.
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::string legacy = Join(config_dir, kLegacyDirName);
    if (::stat(legacy.c_str(), &st) == 0) {
      if (std::rename(legacy.c_str(), dir.c_str()) != 0) {
        // Copied first, because building the message allocates memory and may change errno before
        // strerror reads it.
        int err = errno;
        return base::Fail("rename " + legacy + " " + dir + ": " + std::strerror(err));
      }
    }
  }
  // Must come after the move: once the new folder exists, the check above no longer looks for the
  // legacy one.
  if (auto made = base::MakeDirs(dir, kDataDirMode); !made) return base::Fail(made.error());
  return dir;
}

base::Result<std::string> DataDirPath() {
  auto config = UserConfigDir();
  if (!config) return base::Fail(config.error());
  return Join(*config, kDirName);
}

base::Result<std::string> AppDataDir() {
  auto config = UserConfigDir();
  if (!config) return base::Fail(config.error());
  return DataDirIn(*config);
}

}  // namespace quillo::store
