// Which plug-ins there are: the entries of the agent library's settings, or, when the
// settings name none (the "plugins" key absent), the executables in the plug-ins folder.
//
// On this platform a plug-in executable is a regular file (links followed) with an execute
// bit; hidden names, ".md" files and names of set-aside files (".old") are never loaded.
//
// Thread safety: free functions; the folder is read anew by every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "harness/config/settings.h"

namespace harness::plugin {

// "plugins" in the agent library's home folder.
std::string PluginDir();

// The entry's name; else the file name of its program; else the host of its address.
std::string PluginName(const config::Plugin& entry);

bool IsExecutableFile(const std::string& path);
// Ends with ".old" or holds ".old." (files a replacement set aside).
bool IsStaleOldName(std::string_view name);

// The plug-ins found in `dir`, in name order: name = file name, command = its full path.
std::vector<config::Plugin> DiscoverPlugins(const std::string& dir);

// The entries to connect: the settings' own (nameless and repeated names dropped), then,
// only when the settings have no "plugins" key, the discovered ones not named already.
std::vector<config::Plugin> ResolveEntries(const config::Settings* settings, const std::string& dir);

}  // namespace harness::plugin
