// The plug-in manager: turns the MCP servers the user configured, or dropped into the
// plug-ins folder, into tools of the agent. It is loaded once (connecting every plug-in in
// parallel, each handshake and tool listing within 15 seconds), checks the tool names and
// keeps the connections, the tools and the warnings for the life of the process. A
// registry receives the tools through RegisterInto; a call is forwarded to the plug-in
// under the plug-in's own time limit. Plug-in tools keep the names their servers give.
//
// One manager serves the process (Shared); tests make their own.
//
// Thread safety: every method may be called from any thread. mu_ guards the tables; it is
// held only briefly and never while connecting or calling. A Conn never changes once it is
// recorded, and tool calls on one connection may run at once.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "harness/config/settings.h"
#include "harness/mcp/client.h"
#include "harness/plugin/entries.h"
#include "harness/tools/registry.h"

namespace harness::plugin {

enum class Mode { kStdio, kHttp };
std::string_view ModeName(Mode m);  // "stdio", "http"

// One plug-in connection, working or failed.
class Conn {
 public:
  const std::string& name() const { return name_; }
  Mode mode() const { return mode_; }
  // The command joined with blanks, or the address.
  const std::string& where() const { return where_; }
  std::chrono::seconds timeout() const { return timeout_; }
  // Why the connection is unusable; nullopt when it works.
  const std::optional<quillo::base::Error>& DeadErr() const { return dead_err_; }
  // What the server reported in its handshake; empty without a client.
  mcp::ServerInfo server_info() const;

  // Fails with "插件 %s 不可用: %w" on a failed connection, "插件 %s 未连接" without a client.
  quillo::base::Result<mcp::CallResult> CallTool(const quillo::base::Context& ctx, std::string_view tool,
                                                 std::string_view args) const;

 private:
  friend class Manager;
  std::unique_ptr<mcp::Client> cli_;
  std::string name_;
  Mode mode_ = Mode::kStdio;
  std::string where_;
  std::chrono::seconds timeout_{120};
  std::optional<quillo::base::Error> dead_err_;
};

struct ToolInfo {
  std::string plugin;
  bool read_only = false;
};

class Manager {
 public:
  explicit Manager(std::string plugin_dir = PluginDir());
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Connects the plug-ins of `settings` (nullptr: none) and waits for every attempt. Only
  // the first call does anything.
  void Load(const config::Settings* settings) EXCLUDES(mu_);
  // Loaded with nothing in it (plug-ins switched off at build time).
  void MarkLoaded() EXCLUDES(mu_);

  const std::string& plugin_dir() const { return plugin_dir_; }
  std::vector<std::string> Warnings() const EXCLUDES(mu_);
  std::vector<std::shared_ptr<const Conn>> Conns() const EXCLUDES(mu_);
  std::vector<std::string> ToolNames() const EXCLUDES(mu_);
  std::map<std::string, ToolInfo> Tools() const EXCLUDES(mu_);
  // Adds every plug-in tool to `registry` as a custom tool; returns the names of those that
  // are not marked read-only (the ones to ask the user about).
  std::set<std::string> RegisterInto(tools::Registry& registry) const EXCLUDES(mu_);
  // Closes every connection and empties the tables; warnings stay.
  void Close() EXCLUDES(mu_);

 private:
  struct ToolEntry {
    std::shared_ptr<const Conn> conn;
    mcp::Tool def;
    bool read_only = false;
  };
  void Connect(const config::Plugin& entry) EXCLUDES(mu_);
  void AddConn(std::shared_ptr<const Conn> conn) EXCLUDES(mu_);
  void AddTool(const std::shared_ptr<const Conn>& conn, mcp::Tool tool) EXCLUDES(mu_);
  void Warn(std::string text) EXCLUDES(mu_);

  const std::string plugin_dir_;
  mutable quillo::base::Mutex mu_;
  std::vector<std::shared_ptr<const Conn>> conns_ GUARDED_BY(mu_);
  std::map<std::string, ToolEntry> tools_ GUARDED_BY(mu_);
  std::vector<std::string> warnings_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

// The process's manager. The first call creates and loads it with `settings` (the plug-ins
// folder of the home folder); later calls, and calls made while it loads, wait for that and
// return the same manager.
Manager& Shared(const config::Settings* settings);

// Starts loading the process's manager on a task of its own, with the agent library's
// settings (empty when they cannot be read), and logs each warning (Warn, "ai plugin",
// detail=the warning). Returns at once with the task, which the caller joins before the
// process ends (connection attempts are bounded).
std::thread WarmPluginManager(std::shared_ptr<const quillo::base::Logger> log);

// A plug-in's answer as a tool result: texts as lines, images kept ("image/png" when the
// type is missing), other parts as "[type 内容省略]"; an error answer without text reads
// "error: 插件工具执行失败".
tools::Result ToResult(const std::vector<mcp::Content>& content, bool is_error);

}  // namespace harness::plugin
