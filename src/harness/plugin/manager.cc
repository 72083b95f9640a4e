/*
 * Connects the plug-ins, gathers their tools in one table and hands them to a registry as callable
 * tools. Load runs Connect on a thread for each entry; Connect records the connection first, then
 * passes each listed tool to AddTool, which refuses bad, built-in and repeated names with a
 * warning. RegisterInto later wraps the accepted tools in callbacks that go through Conn::CallTool
 * and ToResult. A plug-in that fails costs only its own tools.
 */
#include "harness/plugin/manager.h"

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "harness/mcp/http_transport.h"
#include "harness/mcp/stdio_transport.h"
#include "harness/tools/spec.h"

namespace harness::plugin {

namespace qb = quillo::base;
using namespace std::chrono_literals;

namespace {

constexpr auto kConnectLimit = 15s;
constexpr std::chrono::seconds kDefaultCallLimit{120};

// [a-zA-Z0-9_-]{1,64}
bool ValidToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// For display only: parts are not quoted, so an argument with a blank inside cannot be told from
// two arguments.
std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// The server's schema, or an empty object schema when it has no "properties".
qb::Json ParametersOf(const qb::Json& schema) {
  // A "properties" of null counts as absent, and then the whole schema is replaced, not just that
  // field.
  const qb::Json* props = schema.is_object() ? qb::JsonField(schema, "properties") : nullptr;
  if (props != nullptr && !props->is_null()) return schema;
  return qb::Json{{"type", "object"}, {"properties", qb::Json::object()}};
}

}  // namespace

std::string_view ModeName(Mode m) { return m == Mode::kStdio ? "stdio" : "http"; }

mcp::ServerInfo Conn::server_info() const { return cli_ ? cli_->server_info() : mcp::ServerInfo{}; }

qb::Result<mcp::CallResult> Conn::CallTool(const qb::Context& ctx, std::string_view tool, std::string_view args) const {
  // Checked before the client, because a connection whose tool listing failed still holds one. The
  // cause stays wrapped, so callers can still test for it.
  if (dead_err_) return qb::Fail(qb::Error::Wrapping("插件 " + name_ + " 不可用: " + dead_err_->message(), *dead_err_));
  if (!cli_) return qb::Fail("插件 " + name_ + " 未连接");
  return cli_->CallTool(ctx.WithTimeout(timeout_), tool, args);
}

Manager::Manager(std::string plugin_dir) : plugin_dir_(std::move(plugin_dir)) {}

void Manager::MarkLoaded() {
  qb::MutexLock lock(&mu_);
  loaded_ = true;
}

void Manager::Load(const config::Settings* settings) {
  {
    qb::MutexLock lock(&mu_);
    if (loaded_) return;
    // Set before connecting, so a second Load returns at once, even while the first is still
    // waiting for its plug-ins.
    loaded_ = true;
    tools_.clear();
  }
  std::vector<config::Plugin> entries = ResolveEntries(settings, plugin_dir_);
  std::vector<std::thread> tasks;
  tasks.reserve(entries.size());
  // Each thread refers to its element of entries, which must stay alive and unchanged until the
  // joins below.
  for (const config::Plugin& entry : entries) tasks.emplace_back([this, &entry] { Connect(entry); });
  for (std::thread& t : tasks) t.join();
}

void Manager::Connect(const config::Plugin& entry) {
  auto conn = std::make_shared<Conn>();
  conn->name_ = PluginName(entry);
  // Zero and negative limits mean the default of 120 seconds.
  conn->timeout_ = entry.timeout > 0 ? std::chrono::seconds(entry.timeout) : kDefaultCallLimit;
  // One deadline covers both the handshake and the listing: a handshake of 10 seconds leaves 5 for
  // ListTools.
  qb::Context ctx = qb::Context::Background().WithTimeout(kConnectLimit);
  // A placeholder error; each branch below replaces it or returns. An entry with both a command
  // and an address is started as a command.
  qb::Result<std::unique_ptr<mcp::Client>> client = qb::Fail("");
  if (!entry.command.empty()) {
    conn->mode_ = Mode::kStdio;
    conn->where_ = Join(entry.command);
    client = mcp::DialStdio(ctx, entry.command, {});
  } else if (entry.url.empty()) {
    Warn("插件 " + qb::Quote(conn->name_) + ": command 与 url 均未配置，跳过");
    return;
  } else {
    conn->mode_ = Mode::kHttp;
    conn->where_ = entry.url;
    client = mcp::DialHTTP(ctx, entry.url, entry.token);
  }
  if (!client) {
    conn->dead_err_ = client.error();
    Warn("插件 " + conn->name_ + " 连接失败: " + client.error().message() + "（该插件工具不可用，其余不受影响）");
    // A failed connection is recorded too, so Conns can show why it is unusable.
    AddConn(std::move(conn));
    return;
  }
  conn->cli_ = std::move(*client);
  auto listed = conn->cli_->ListTools(ctx);
  if (!listed) {
    conn->dead_err_ = listed.error();
    Warn("插件 " + conn->name_ + " 枚举工具失败: " + listed.error().message());
    AddConn(std::move(conn));
    return;
  }
  // From here on the connection is shared between threads and must not change; every field has to
  // be set before this.
  std::shared_ptr<const Conn> published = std::move(conn);
  AddConn(published);
  for (mcp::Tool& t : *listed) AddTool(published, std::move(t));
}

void Manager::AddConn(std::shared_ptr<const Conn> conn) {
  qb::MutexLock lock(&mu_);
  conns_.push_back(std::move(conn));
}

void Manager::Warn(std::string text) {
  qb::MutexLock lock(&mu_);
  warnings_.push_back(std::move(text));
}

void Manager::AddTool(const std::shared_ptr<const Conn>& conn, mcp::Tool tool) {
  const std::string& plugin = conn->name();
  if (!ValidToolName(tool.name)) {
    Warn("插件 " + plugin + ": 工具名 " + qb::Quote(tool.name) + " 不合法（限 [a-zA-Z0-9_-]{1,64}），跳过");
    return;
  }
  // Built-in tools keep their names: a plug-in cannot replace one.
  if (tools::SpecDef(tool.name) != nullptr) {
    Warn("插件 " + plugin + ": 工具 " + qb::Quote(tool.name) + " 与内置工具重名，跳过");
    return;
  }
  qb::MutexLock lock(&mu_);
  // Plug-ins connect in parallel, so which one keeps a repeated name depends on which gets here
  // first, not on the order of the settings.
  if (auto it = tools_.find(tool.name); it != tools_.end()) {
    // Appended directly, since Warn would take mu_ again while it is held here.
    warnings_.push_back("工具 " + qb::Quote(tool.name) + " 在多个插件中重复出现，取先连接者（" + it->second.conn->name() + "）");
    return;
  }
  bool read_only = tool.annotations && tool.annotations->read_only_hint;
  // The key is copied first, because building the entry moves the tool, its name included.
  std::string name = tool.name;
  tools_.emplace(std::move(name), ToolEntry{conn, std::move(tool), read_only});
}

std::vector<std::string> Manager::Warnings() const {
  qb::MutexLock lock(&mu_);
  return warnings_;
}

std::vector<std::shared_ptr<const Conn>> Manager::Conns() const {
  qb::MutexLock lock(&mu_);
  return conns_;
}

std::vector<std::string> Manager::ToolNames() const {
  qb::MutexLock lock(&mu_);
  std::vector<std::string> names;
  for (const auto& [name, entry] : tools_) names.push_back(name);  // a sorted map: byte order
  return names;
}

std::map<std::string, ToolInfo> Manager::Tools() const {
  qb::MutexLock lock(&mu_);
  std::map<std::string, ToolInfo> out;
  for (const auto& [name, entry] : tools_) out.emplace(name, ToolInfo{entry.conn->name(), entry.read_only});
  return out;
}

std::set<std::string> Manager::RegisterInto(tools::Registry& registry) const {
  // Working on a copy means the registry is called without holding mu_.
  std::map<std::string, ToolEntry> snapshot;
  {
    qb::MutexLock lock(&mu_);
    snapshot = tools_;
  }
  std::set<std::string> gated;
  for (auto& [name, entry] : snapshot) {
    // A tool without annotations counts as not read-only, so it is gated.
    if (!entry.read_only) gated.insert(name);
    llm::Tool def;
    def.name = name;
    def.description = entry.def.description + "\n\n[yuq 插件 " + entry.conn->name() + "]";
    def.parameters = ParametersOf(entry.def.input_schema);
    // The callback owns a share of the connection and a copy of the name, and does not refer to
    // the manager. It can therefore outlive the table entry, and the Conn object stays valid even
    // after Close.
    registry.RegisterCustom(std::move(def), [conn = entry.conn, name](const qb::Context& ctx,
                                                                      std::string_view args) -> qb::Result<tools::Result> {
      auto answer = conn->CallTool(ctx, name, args);
      if (!answer) return qb::Fail(answer.error());
      return ToResult(answer->content, answer->is_error);
    });
  }
  return gated;
}

void Manager::Close() {
  std::vector<std::shared_ptr<const Conn>> conns;
  {
    qb::MutexLock lock(&mu_);
    // The tables are emptied under the lock but the clients closed outside it, as closing can wait
    // seconds for a child to end. loaded_ stays set, so Load does not connect again afterwards.
    conns.swap(conns_);
    tools_.clear();
  }
  for (const auto& c : conns) {
    // A connection whose handshake failed has no client to close.
    if (c->cli_) (void)c->cli_->Close();
  }
}

tools::Result ToResult(const std::vector<mcp::Content>& content, bool is_error) {
  tools::Result r;
  std::vector<std::string> lines;
  for (const mcp::Content& c : content) {
    if (c.type == "text") {
      lines.push_back(c.text);
    } else if (c.type == "image") {
      r.images.push_back(tools::Image{.mime = c.mime_type.empty() ? "image/png" : c.mime_type, .b64 = c.data});
    } else {
      lines.push_back("[" + c.type + " 内容省略]");
    }
  }
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Tests the index, not whether the text is empty, so an empty first part keeps its line: ""
    // and "b" give "\nb".
    if (i > 0) r.text += '\n';
    r.text += lines[i];
  }
  if (is_error) {
    if (r.text.empty()) r.text = "error: 插件工具执行失败";
    // The model-facing text and the error are the same string, the fallback included.
    r.err = r.text;
  }
  return r;
}

}  // namespace harness::plugin
