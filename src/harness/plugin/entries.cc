/*
 * Builds the list of plug-in entries that the manager connects. ResolveEntries takes the settings'
 * own list when there is one, else the executables DiscoverPlugins finds in the folder, and passes
 * either through the same name check. PluginName supplies the key for that check, so entries
 * without a name of their own can clash too.
 */
#include "harness/plugin/entries.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

namespace harness::plugin {

std::string PluginDir() { return config::Home() + "/plugins"; }

std::string PluginName(const config::Plugin& entry) {
  if (!entry.name.empty()) return entry.name;
  if (!entry.command.empty() && !entry.command[0].empty()) {
    std::string_view prog = entry.command[0];
    // Both separators are cut in turn, so "bin/foo" and "bin\foo" both give "foo".
    if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
    if (auto back = prog.rfind('\\'); back != std::string_view::npos) prog.remove_prefix(back + 1);
    return std::string(prog);
  }
  if (!entry.url.empty()) {
    std::string_view host = entry.url;
    if (host.starts_with("https://")) host.remove_prefix(8);
    if (host.starts_with("http://")) host.remove_prefix(7);
    return std::string(host.substr(0, host.find_first_of("/:?")));
  }
  return "";
}

bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The second dot matters: "foo.old.1" counts as set aside, "foo.older" does not.
bool IsStaleOldName(std::string_view name) {
  return name.ends_with(".old") || name.find(".old.") != std::string_view::npos;
}

std::vector<config::Plugin> DiscoverPlugins(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  // A folder that cannot be opened gives an empty range through ec, so a missing one simply means
  // no plug-ins.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  // Directory order is unspecified; sorting keeps the result the same from run to run.
  std::sort(names.begin(), names.end());
  std::vector<config::Plugin> out;
  for (const std::string& name : names) {
    std::string path = dir + "/" + name;
    if (name.starts_with(".") || name.ends_with(".md") || IsStaleOldName(name)) continue;
    if (!IsExecutableFile(path)) continue;  // folders, unreadable entries and plain files
    config::Plugin p;
    p.name = name;
    p.command = {path};
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<config::Plugin> ResolveEntries(const config::Settings* settings, const std::string& dir) {
  std::vector<config::Plugin> out;
  if (settings == nullptr) return out;
  std::set<std::string> taken;
  auto add = [&](config::Plugin p) {
    std::string name = PluginName(p);
    // The first entry with a name wins and later ones are dropped silently.
    if (name.empty() || !taken.insert(name).second) return;
    out.push_back(std::move(p));
  };
  if (settings->plugins) {
    for (const config::Plugin& p : *settings->plugins) add(p);
    return out;  // an empty list too switches discovery off
  }
  for (config::Plugin& p : DiscoverPlugins(dir)) add(std::move(p));
  return out;
}

}  // namespace harness::plugin
