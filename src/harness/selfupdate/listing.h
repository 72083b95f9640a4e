// The release server's building blocks: its base address, its plain HTML directory
// listings, version order, and the download of one file into place.
//
// Install never leaves a half-written file: the body goes to a temporary file beside the
// target (".NAME.new-RANDOM"), which replaces the target by rename only once complete; the
// old file is set aside as NAME.old for the swap and removed after it.
//
// Thread safety: free functions without shared state; calls may run in parallel (two
// installs of one target race on the rename: callers prevent that).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http.h"

namespace harness::selfupdate {

// A listing answered with status 404 ("404 not found"); compare with Is.
extern const quillo::base::Error& kListingNotFound;

// YUQ_DOWNLOAD_BASE without trailing "/", else the maker's server.
std::string Base();

// Releases are code that will run: an https address, or http to this machine.
bool IsSecureSource(std::string_view url);

// The links of one listing page, in page order: one trailing "/" dropped; empty links,
// "..", queries and absolute paths skipped. At most 4 MiB of the page is read. Redirects are
// followed as the HTTP client allows.
quillo::base::Result<std::vector<std::string>> ListDir(const quillo::base::Context& ctx, const std::string& url);

// Release numbers and pre-release identifiers: "1.2.3-rc.1" → ({1,2,3}, {"rc","1"}).
std::pair<std::vector<std::int64_t>, std::vector<std::string>> SplitVersion(std::string_view version);
// 1 when a is newer, -1 when b is, 0 when they rank equal.
int CompareVersions(std::string_view a, std::string_view b);

// Bytes written so far and the declared total (-1 when the server declared none).
using InstallProgress = std::function<void(std::int64_t done, std::int64_t total)>;

// GETs `req.url` (following redirects as the HTTP client allows), handing the body to `sink` in pieces of at most 64 KiB with progress after
// each; any status but 200 fails, before `sink` sees a byte.
quillo::base::Status Download(const quillo::base::Context& ctx, const quillo::base::HttpRequest& req,
                              const std::function<quillo::base::Status(std::string_view)>& sink,
                              const InstallProgress& progress);

// Downloads `url` and puts it at `target` (mode: the target's own, else 0755).
quillo::base::Status Install(const quillo::base::Context& ctx, const std::string& url, const std::string& target,
                             const InstallProgress& progress);

}  // namespace harness::selfupdate
