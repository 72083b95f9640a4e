/*
 * Finds a release that carries plug-ins for this platform and installs files from it. ProbePlugins
 * settles on a version and fills a PluginRelease with its file list; Pick matches the user's names
 * against that list, and Download installs the matches one after another in the plug-ins folder.
 * File names come from a server's page, so they are filtered when listed and checked again before
 * anything is written.
 */
#include "harness/selfupdate/plugin_release.h"

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/http.h"
#include "harness/plugin/entries.h"
#include "harness/selfupdate/listing.h"

namespace harness::selfupdate {

namespace qb = quillo::base;

namespace {

// Lets a user leave out the prefix and suffix: "yuq-git.exe", "yuq-git" and "git" all compare as
// "git".
std::string_view Short(std::string_view name) {
  if (name.starts_with("yuq-")) name.remove_prefix(4);
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return name;
}

qb::Status CheckSource(const std::string& base) {
  if (IsSecureSource(base)) return qb::Ok();
  return qb::Fail("插件下载地址必须使用 HTTPS（回环地址除外）: " + base);
}

qb::Result<std::vector<std::string>> ListPlugins(const qb::Context& ctx, const PluginRelease& r, const std::string& version) {
  auto names = ListDir(ctx, r.base + "/" + r.dir + "/" + version + "/plugins/");
  // The error is passed on unchanged, because ProbePlugins compares it with kListingNotFound.
  if (!names) return names;
  std::erase_if(*names, [](const std::string& n) { return !IsBareName(n); });
  return names;
}

}  // namespace

std::string_view LibraryVersion() { return HARNESS_LIBRARY_VERSION; }

bool IsBareName(std::string_view name) {
  // The length 3 is given explicitly so that the zero byte belongs to the set; without it the
  // literal would end after the backslash.
  return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string PluginRelease::URL(std::string_view file) const {
  return base + "/" + dir + "/" + version + "/plugins/" + std::string(file);
}

// Results carry the listed spelling, not the user's, since URL needs the server's name. One
// unknown name fails the whole request, so nothing is downloaded for a partly wrong list.
qb::Result<std::vector<std::string>> PluginRelease::Pick(const std::vector<std::string>& wanted) const {
  if (wanted.empty()) return files;
  std::vector<std::string> out;
  for (const std::string& w : wanted) {
    auto it = std::find_if(files.begin(), files.end(), [&](const std::string& f) { return Short(f) == Short(w); });
    if (it == files.end()) {
      std::string all;
      for (const auto& f : files) all += (all.empty() ? "" : "、") + f;
      return qb::Fail("没有名为 " + qb::Quote(w) + " 的插件（可下载: " + all + "）");
    }
    out.push_back(*it);
  }
  return out;
}

PluginRelease::Downloaded PluginRelease::Download(const qb::Context& ctx, const std::vector<std::string>& wanted,
                                                  const DownloadProgress& progress) const {
  return Download(ctx, wanted, progress, plugin::PluginDir());
}

PluginRelease::Downloaded PluginRelease::Download(const qb::Context& ctx, const std::vector<std::string>& wanted,
                                                  const DownloadProgress& progress, const std::string& plugin_dir) const {
  Downloaded out;
  auto picked = Pick(wanted);
  if (!picked) {
    out.error = picked.error();
    return out;
  }
  // Checked here as well as in ProbePlugins, and before the folder is created.
  if (auto st = CheckSource(base); !st) {
    out.error = st.error();
    return out;
  }
  if (auto st = qb::MakeDirs(plugin_dir, 0755); !st) {
    out.error = st.error();
    return out;
  }
  std::error_code ec;
  // Resolving links and dots gives a plain form that the parent_path comparison below can rely on.
  std::filesystem::path folder = std::filesystem::weakly_canonical(plugin_dir, ec);
  for (const std::string& file : *picked) {
    // Returns the paths finished so far along with the error: if the third file fails, the first
    // two stay installed and listed.
    auto failed = [&](const qb::Error& cause) {
      out.error = qb::Error::Wrapping("下载 " + file + " 失败: " + cause.message(), cause);
      return out;
    };
    std::filesystem::path target = folder / file;
    // Joining an absolute name would replace the folder altogether, and ".." would climb out of
    // it.
    if (!IsBareName(file) || target.parent_path() != folder) return failed(qb::Error("不是插件目录内的文件名"));
    qb::Status st = Install(ctx, URL(file), target.string(), [&](std::int64_t done, std::int64_t total) {
      if (progress) progress(file, done, total);
    });
    if (!st) return failed(st.error());
    out.paths.push_back(target.string());
  }
  return out;
}

qb::Result<std::optional<PluginRelease>> ProbePlugins(const qb::Context& ctx, std::string base, std::string version) {
  if (base.empty()) base = Base();
  if (auto st = CheckSource(base); !st) return qb::Fail(st.error());
  PluginRelease r{.base = base, .dir = std::string(kPlatformDir), .version = {}, .files = {}};
  if (!version.empty()) {
    // A leading "v" is optional: "v1.2.3" looks for the folder "1.2.3".
    if (version.starts_with('v')) version.erase(0, 1);
    auto files = ListPlugins(ctx, r, version);
    // A missing folder and one without usable names get the same message; other listing errors are
    // returned as they are.
    if ((!files && qb::Is(files.error(), kListingNotFound)) || (files && files->empty())) {
      return qb::Fail("版本 " + version + " 没有插件产物");
    }
    if (!files) return qb::Fail(files.error());
    r.version = version;
    r.files = std::move(*files);
    return r;
  }
  auto versions = ListDir(ctx, base + "/" + r.dir + "/");
  // No folder for this platform means nothing to offer, which is an empty result and not an error.
  if (!versions && qb::Is(versions.error(), kListingNotFound)) return std::optional<PluginRelease>();
  if (!versions) return qb::Fail(versions.error());
  std::sort(versions->begin(), versions->end(),
                   [](const std::string& a, const std::string& b) { return CompareVersions(a, b) > 0; });
  // The version matching this library is tried before newer ones. With own version 1.4.0 and 1.5.0
  // and 1.3.0 listed, the order is 1.4.0, 1.5.0, 1.3.0.
  if (std::string_view own = LibraryVersion(); !own.empty() && own != "dev") versions->insert(versions->begin(), std::string(own));
  for (const std::string& v : *versions) {
    auto files = ListPlugins(ctx, r, v);
    // A version whose listing fails or is empty is passed over, so an older release with plug-ins
    // can still be found.
    if (files && !files->empty()) {
      r.version = v;
      r.files = std::move(*files);
      return r;
    }
  }
  return std::optional<PluginRelease>();
}

}  // namespace harness::selfupdate
