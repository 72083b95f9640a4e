/*
 * Answers the page's plug-in calls from two sources: Status reads the local manager, while
 * Available and the install task probe the release server. Install only starts the task and
 * reports a refusal directly; what happens afterwards reaches the page as events. All server work
 * hangs on life_, which the destructor cancels.
 */
#include "app/plugins/plugins_api.h"

#include <algorithm>
#include <map>

#include "harness/plugin/entries.h"
#include "harness/selfupdate/plugin_release.h"

namespace quillo::app {

namespace {

PluginsAPI::Config WithDefaults(PluginsAPI::Config c) {
  if (c.plugin_dir.empty()) c.plugin_dir = harness::plugin::PluginDir();
  // Wrapped in a function, so the shared manager is fetched when Status runs and not at
  // construction.
  if (!c.manager) c.manager = []() -> harness::plugin::Manager& { return harness::plugin::SharedFromSettingsFile(); };
  return c;
}

base::Json PathList(const std::vector<std::string>& paths) {
  // The page gets null for an empty list, not [].
  return paths.empty() ? base::Json(nullptr) : base::Json(paths);
}

}  // namespace

std::string NormPluginFile(std::string_view file) {
  // "yuq-git.exe" becomes "git"; a name with neither affix is returned unchanged.
  if (file.starts_with("yuq-")) file.remove_prefix(4);
  if (file.ends_with(".exe")) file.remove_suffix(4);
  return std::string(file);
}

PluginsAPI::PluginsAPI(Frontend& front) : PluginsAPI(front, Config()) {}

PluginsAPI::PluginsAPI(Frontend& front, Config config) : front_(front), config_(WithDefaults(std::move(config))) {}

// install_ is destroyed first and waits for its task; without this cancel, that wait could last a
// whole download.
PluginsAPI::~PluginsAPI() { life_.Cancel(); }

base::Result<PluginStatusView> PluginsAPI::Status() {
  harness::plugin::Manager& m = config_.manager();
  PluginStatusView out;
  out.dir = config_.plugin_dir;
  out.warnings = m.Warnings();
  std::map<std::string, std::vector<std::string>> tools;
  // Turns the tool-to-plugin table round, so each connection below finds its tools by its own
  // name.
  for (const auto& [name, info] : m.Tools()) tools[info.plugin].push_back(name);
  for (auto& [_, names] : tools) std::ranges::sort(names);
  std::vector<PluginConnView> conns;
  for (const auto& c : m.Conns()) {
    PluginConnView v;
    v.name = c->name();
    v.mode = std::string(harness::plugin::ModeName(c->mode()));
    v.where = c->where();
    if (auto info = c->server_info(); !info.name.empty()) v.version = info.version;
    if (auto it = tools.find(c->name()); it != tools.end()) v.tools = it->second;
    if (const auto& dead = c->DeadErr()) v.dead_error = dead->message();
    conns.push_back(std::move(v));
  }
  if (!conns.empty()) out.plugins = std::move(conns);
  return out;
}

base::Result<std::vector<std::string>> PluginsAPI::Available() {
  auto release = harness::selfupdate::ProbePlugins(life_.WithTimeout(config_.probe_timeout), config_.base, "");
  if (!release) return base::Fail(release.error());
  std::vector<std::string> names;
  // A successful probe may still hold no release. That gives an empty list here, but an error
  // event in RunInstall.
  if (*release) {
    for (const std::string& f : (*release)->files) names.push_back(NormPluginFile(f));
  }
  std::ranges::sort(names);
  return names;
}

base::Status PluginsAPI::Install(const std::vector<std::string>& names) {
  if (names.empty()) return base::Fail("未选择要安装的插件");
  // names is captured by value because the task can outlive the caller's list.
  if (!install_.Start([this, names] { RunInstall(names); })) return base::Fail("插件安装已在进行中");
  return base::Ok();
}

void PluginsAPI::RunInstall(const std::vector<std::string>& names) {
  auto fail = [&](const std::string& message) { front_.Emit("plugin:error", base::Json{{"message", message}}); };
  // Uses life_ itself, without the probe timeout that Available sets.
  auto release = harness::selfupdate::ProbePlugins(life_, config_.base, "");
  if (!release) return fail(release.error().message());
  if (!*release) return fail("下载服务器没有当前平台的插件产物");
  auto progress = [&](const std::string& file, std::int64_t done, std::int64_t total) {
    front_.Emit("plugin:progress", base::Json{{"file", file}, {"done", done}, {"total", total}});
  };
  auto got = (*release)->Download(life_, names, progress, config_.plugin_dir);
  if (got.error) {
    // Files finished before the failure are listed beside the message, so the page can tell a
    // partial install from a failed one.
    front_.Emit("plugin:error", base::Json{{"message", got.error->message()}, {"files", PathList(got.paths)}});
    return;
  }
  front_.Emit("plugin:done", base::Json{{"files", got.paths}});
}

}  // namespace quillo::app
