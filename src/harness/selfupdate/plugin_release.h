// Plug-in releases on the release server: {base}/{platform}/{version}/plugins/{file}.
// ProbePlugins finds the newest version whose "plugins" folder lists files; Download puts
// chosen files into the plug-ins folder, one after the other, each by Install.
//
// Only bare file names are taken from a listing (no "/", "\", NUL, "." or ".."), so a
// download always lands inside the plug-ins folder; listings and files come over HTTPS
// except from loopback addresses.
//
// Thread safety: a PluginRelease is a plain value; the functions keep no state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace harness::selfupdate {

// The agent library's own version ("dev" unless the build names one).
std::string_view LibraryVersion();
// The platform folder on the release server.
inline constexpr std::string_view kPlatformDir = "linux";

using DownloadProgress = std::function<void(const std::string& file, std::int64_t done, std::int64_t total)>;

struct PluginRelease {
  std::string base;
  std::string dir;
  std::string version;
  std::vector<std::string> files;

  std::string URL(std::string_view file) const;
  // The files matching `wanted` (compared without a leading "yuq-" and a trailing ".exe"),
  // in the order asked; all files when nothing is asked.
  quillo::base::Result<std::vector<std::string>> Pick(const std::vector<std::string>& wanted) const;
  // Installs the picked files into `plugin_dir` (made when missing); returns their paths.
  // On a failure the paths installed before it come back with the error.
  struct Downloaded {
    std::vector<std::string> paths;
    std::optional<quillo::base::Error> error;
  };
  Downloaded Download(const quillo::base::Context& ctx, const std::vector<std::string>& wanted,
                      const DownloadProgress& progress, const std::string& plugin_dir) const;
  // The same into the plug-ins folder of the agent library's home.
  Downloaded Download(const quillo::base::Context& ctx, const std::vector<std::string>& wanted,
                      const DownloadProgress& progress) const;
};

// A listed name that can be a file in the plug-ins folder.
bool IsBareName(std::string_view name);

// The release of `version` ("v" allowed in front), or of the newest version with plug-ins
// when it is empty; nullopt when the server has none. An empty base means Base().
quillo::base::Result<std::optional<PluginRelease>> ProbePlugins(const quillo::base::Context& ctx, std::string base,
                                                                std::string version);

}  // namespace harness::selfupdate
