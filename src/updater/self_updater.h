// The program's self-updater: finds the newest release on a download server of plain HTML
// directory listings, installs its executable in place of the running one (the old one
// kept beside it as ".old"), starts the new executable, and at the next start removes what
// a swap left behind.
//
// Server layout: BASE/linux/VERSION/FILE, FILE being the plain executable "quillo" or a ZIP
// archive "quillo-linux-amd64.zip" (another "quillo-*.zip" as a last resort). A plain
// executable is installed as it is; from an archive its first file is taken. Either way the
// result must be an ELF executable of this machine's architecture before it is swapped in,
// and releases come over HTTPS or from a loopback address only.
//
// The running executable's path is resolved once, at the first CurrentExe call (made at
// start): /proc/self/exe would follow the rename of the swap.
//
// Thread safety: free functions without shared state; the update service runs one install
// at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quillo::updater {

struct Release {
  std::string version;
  std::string file;
  std::string url;
};

// This build's platform pair.
inline constexpr std::string_view kOs = "linux";
#if defined(__aarch64__)
inline constexpr std::string_view kArch = "arm64";
#else
inline constexpr std::string_view kArch = "amd64";
#endif

// The platform folder and archive suffix of an (os, arch) pair; nullopt for other pairs.
struct Platform {
  std::string_view key;
  std::string_view suffix;
};
std::optional<Platform> PlatformOf(std::string_view os, std::string_view arch);

// QUILLO_DOWNLOAD_BASE without trailing "/", else the maker's download server.
std::string Base();

// The release file of one version folder for (os, arch), or nullopt.
std::optional<std::string> ChooseFile(const std::vector<std::string>& names, std::string_view os, std::string_view arch);

// The newest version that holds a file for this platform; nullopt when there is none. An
// empty base means Base().
base::Result<std::optional<Release>> Check(const base::Context& ctx, std::string base);

int CompareVersions(std::string_view a, std::string_view b);

// Bytes downloaded so far and the declared total (-1 when the server declared none).
using Progress = std::function<void(std::int64_t done, std::int64_t total)>;

struct InstallOptions {
  std::string exe;                                     // empty: CurrentExe()
  std::chrono::milliseconds stall_timeout{30000};      // no byte for this long fails the download
};

base::Status Install(const base::Context& ctx, const Release& release, const Progress& progress,
                     const InstallOptions& opts = {});

// Whether the file is an ELF executable of this machine's architecture.
base::Status CheckExecutable(const std::string& path);

// Starts `exe` (empty: CurrentExe()) without arguments as a process of its own; returns
// once it runs.
base::Result<pid_t> LaunchReplacement(const std::string& exe = "");

// Removes `exe` + ".old" and interrupted installs' temporary files beside `exe` (empty:
// CurrentExe()). Reports nothing.
void CleanupSwapLeftovers(const std::string& exe = "");

// The running executable with links resolved, fixed at the first call.
base::Result<std::string> CurrentExe();

}  // namespace quillo::updater
