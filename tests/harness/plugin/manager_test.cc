/*
 * Drives plug-ins from settings to finished tool calls, over both stdio and HTTP. Manager::Load
 * turns entries into connections and collects their tools and warnings; RegisterInto then puts the
 * tools in a registry, whose Execute reaches the plug-in. Load therefore has to come before any
 * look at connections or tools. Problems with single plug-ins are expected as warnings beside the
 * working ones, not as a failed load. The last test uses the process-wide manager, while the
 * others build their own.
 */
#include "harness/plugin/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "harness/tools/testutil.h"
#include "testing/mcp_peers.h"

namespace harness::plugin {
namespace {

namespace qb = quillo::base;
using harness::tools::testing::ScopedEnv;
using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A timeout of 0 asks for the default, which the first test sees as 120 seconds on the connection.
config::Plugin Stdio(std::string name, std::vector<std::string> command, std::int64_t timeout = 0) {
  config::Plugin p;
  p.name = std::move(name);
  p.command = std::move(command);
  p.timeout = timeout;
  return p;
}

config::Plugin Http(std::string name, std::string url) {
  config::Plugin p;
  p.name = std::move(name);
  p.url = std::move(url);
  return p;
}

config::Settings With(std::vector<config::Plugin> plugins) {
  config::Settings s;
  // Assigning the vector makes the list present even when it is empty, so the plug-ins folder is
  // not consulted.
  s.plugins = std::move(plugins);
  return s;
}

// Returns a shared pointer, so the connection stays usable after the manager has let go of it;
// null means no connection has that name.
std::shared_ptr<const Conn> ConnNamed(const Manager& m, const std::string& name) {
  for (auto& c : m.Conns()) {
    if (c->name() == name) return c;
  }
  return nullptr;
}

// The result points into defs, so the caller must keep that vector alive and unchanged while using
// it. Null means the name is not there.
const llm::Tool* DefNamed(const std::vector<llm::Tool>& defs, const std::string& name) {
  auto it = std::find_if(defs.begin(), defs.end(), [&](const llm::Tool& t) { return t.name == name; });
  return it == defs.end() ? nullptr : &*it;
}

TEST(PluginManagerTest, LoadsEveryKindOfPluginAndWarnsOfEachProblem) {
  QUILLO_REQUIRE_MCP(peers);
  quillo::testing::SdkHttpServer http(peers, "stateless");
  ASSERT_TRUE(http.error().empty()) << http.error();
  // One character over the limit of 64 that the warning states.
  std::string long_name(65, 'x');
  TempDir home;
  Manager m(home / "plugins");
  // Each entry stands for one outcome: a working stdio peer, an unnamed HTTP peer, an address that
  // refuses, an entry with nothing to start, and a peer with troublesome tool names. Of the names
  // given to "bad", one clashes with a built-in, one has a space, one is too long, and ok_tool
  // alone survives.
  config::Settings settings = With({
      Stdio("everything", peers.Everything()),
      Http("", http.url()),
      Http("down", "http://127.0.0.1:1/mcp"),
      Stdio("empty", {}),
      Stdio("bad", peers.Scripted({"tools=read,a b," + long_name + ",ok_tool"})),
  });
  m.Load(&settings);
  m.Load(&settings);  // only the first load does anything

  auto warnings = m.Warnings();
  EXPECT_THAT(warnings, Contains("插件 \"empty\": command 与 url 均未配置，跳过"));
  EXPECT_THAT(warnings, Contains("插件 bad: 工具 \"read\" 与内置工具重名，跳过"));
  EXPECT_THAT(warnings, Contains("插件 bad: 工具名 \"a b\" 不合法（限 [a-zA-Z0-9_-]{1,64}），跳过"));
  EXPECT_THAT(warnings, Contains("插件 bad: 工具名 \"" + long_name + "\" 不合法（限 [a-zA-Z0-9_-]{1,64}），跳过"));
  // Matching stops at the opening bracket, so the test does not depend on how the rest of the
  // message is worded.
  EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                          [](const std::string& w) { return w.starts_with("工具 \"echo\" 在多个插件中重复出现，取先连接者（"); }),
            1);
  auto down_warning = std::find_if(warnings.begin(), warnings.end(), [](const std::string& w) { return w.starts_with("插件 down 连接失败: "); });
  ASSERT_NE(down_warning, warnings.end());
  EXPECT_THAT(*down_warning, HasSubstr("（该插件工具不可用，其余不受影响）"));
  // The six are one for "empty", three for the names from "bad", one for the repeated "echo" and
  // one for "down".
  EXPECT_EQ(warnings.size(), 6u) << ::testing::PrintToString(warnings);

  // Four connections from five entries: "empty" never becomes one, whereas "down" is kept as a
  // dead connection that still reports its name, mode and address.
  ASSERT_EQ(m.Conns().size(), 4u);
  auto down = ConnNamed(m, "down");
  ASSERT_TRUE(down);
  EXPECT_EQ(ModeName(down->mode()), "http");
  EXPECT_EQ(down->where(), "http://127.0.0.1:1/mcp");
  ASSERT_TRUE(down->DeadErr());
  EXPECT_TRUE(down->server_info().name.empty());
  // Calling a dead connection gives back an error that names the plug-in, so callers need not test
  // DeadErr first.
  auto refused = down->CallTool(qb::Context::Background(), "x", "{}");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("插件 down 不可用: ")) << refused.error().message();
  auto local = ConnNamed(m, "everything");
  ASSERT_TRUE(local);
  EXPECT_EQ(ModeName(local->mode()), "stdio");
  EXPECT_EQ(local->server_info().name, "mcp-servers/everything");
  EXPECT_EQ(local->timeout(), 120s);
  ASSERT_TRUE(ConnNamed(m, "127.0.0.1"));  // named by its host

  auto tools = m.Tools();
  ASSERT_TRUE(tools.contains("ok_tool"));
  EXPECT_EQ(tools["ok_tool"].plugin, "bad");
  EXPECT_FALSE(tools["ok_tool"].read_only);
  EXPECT_EQ(tools["add"].plugin, "127.0.0.1");
  EXPECT_TRUE(tools["get-sum"].read_only);
  auto names = m.ToolNames();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // The lookups with [] above would have added a blank entry for a missing name, so equal sizes
  // also show that each of those names was really there.
  EXPECT_EQ(names.size(), tools.size());

  tools::Registry registry;
  // The returned set holds the tools not marked read-only: "add" and "ok_tool" are in it, the
  // read-only "get-sum" is not.
  auto gated = m.RegisterInto(registry);
  EXPECT_TRUE(gated.contains("add"));
  EXPECT_TRUE(gated.contains("ok_tool"));
  EXPECT_FALSE(gated.contains("get-sum"));
  auto defs = registry.Defs();
  const llm::Tool* ok = DefNamed(defs, "ok_tool");
  ASSERT_TRUE(ok);
  // The plug-in's tag follows the tool's own description after a blank line. Here that description
  // is empty, so the text starts with the two line breaks.
  EXPECT_EQ(ok->description, "\n\n[yuq 插件 bad]");
  EXPECT_EQ(qb::JsonCompact(ok->parameters), R"({"type":"object","properties":{}})");
  const llm::Tool* add = DefNamed(defs, "add");
  ASSERT_TRUE(add);
  EXPECT_EQ(add->description, "Adds two numbers\n\n[yuq 插件 127.0.0.1]");
  EXPECT_TRUE(add->parameters["properties"].contains("a"));

  auto sum = registry.Execute(qb::Context::Background(), "add", R"({"a":1,"b":2})");
  EXPECT_EQ(sum.text, "3");
  EXPECT_TRUE(sum.err.empty());
  // An empty argument string is accepted for a tool that needs no arguments.
  auto picture = registry.Execute(qb::Context::Background(), "tiny-image", "");
  EXPECT_EQ(picture.text, "a picture");
  ASSERT_EQ(picture.images.size(), 1u);
  EXPECT_EQ(picture.images[0].mime, "image/png");
  auto failed = registry.Execute(qb::Context::Background(), "fail", "");
  EXPECT_EQ(failed.text, "boom");
  // A tool's failure text appears in both fields; a non-empty err is what sets it apart from the
  // successful sum above.
  EXPECT_EQ(failed.err, "boom");

  // Closing drops connections and tools but keeps the warnings, so they can still be reported
  // afterwards.
  m.Close();
  EXPECT_TRUE(m.Tools().empty());
  EXPECT_TRUE(m.Conns().empty());
  EXPECT_EQ(m.Warnings().size(), 6u);
}

TEST(PluginManagerTest, ReadOnlyHintsAndSchemasWithoutProperties) {
  QUILLO_REQUIRE_MCP(peers);
  TempDir home;
  Manager m(home / "plugins");
  config::Settings settings = With({Stdio("s", peers.Scripted())});
  m.Load(&settings);
  EXPECT_TRUE(m.Warnings().empty()) << ::testing::PrintToString(m.Warnings());
  tools::Registry registry;
  // "echo" is missing from the set because it is read-only, yet it is registered all the same, as
  // the call further down shows.
  EXPECT_EQ(m.RegisterInto(registry), (std::set<std::string>{"seen", "third"}));
  auto defs = registry.Defs();
  const llm::Tool* third = DefNamed(defs, "third");
  ASSERT_TRUE(third);
  EXPECT_EQ(qb::JsonCompact(third->parameters), R"({"type":"object","properties":{}})");
  auto echo = registry.Execute(qb::Context::Background(), "echo", R"({"message":"via registry"})");
  EXPECT_EQ(echo.text, "via registry");
}

TEST(PluginManagerTest, FindsExecutablesInThePluginsFolderWhenTheSettingsNameNone) {
  QUILLO_REQUIRE_MCP(peers);
  TempDir home;
  std::string dir = home / "plugins";
  std::string script;
  // Single quotes keep each part one shell word, which holds as long as no part contains a single
  // quote itself.
  for (const auto& part : peers.Scripted()) script += " '" + part + "'";
  // With exec the peer replaces the shell, so the process the manager started is the one that
  // speaks the protocol.
  WriteText(dir + "/yuq-a", "#!/bin/sh\nexec" + script + "\n");
  ::chmod((dir + "/yuq-a").c_str(), 0755);
  // This file and yuq-b.old would exit at once if started and so show up as dead connections. A
  // count of exactly one connection proves that neither was tried.
  WriteText(dir + "/README.md", "#!/bin/sh\nexit 1\n");
  ::chmod((dir + "/README.md").c_str(), 0755);
  WriteText(dir + "/yuq-b.old", "#!/bin/sh\nexit 1\n");
  ::chmod((dir + "/yuq-b.old").c_str(), 0755);
  Manager m(dir);
  config::Settings settings;  // no "plugins" key
  m.Load(&settings);
  ASSERT_EQ(m.Conns().size(), 1u);
  auto c = m.Conns()[0];
  EXPECT_EQ(c->name(), "yuq-a");
  EXPECT_EQ(c->where(), dir + "/yuq-a");
  EXPECT_FALSE(c->DeadErr());
  EXPECT_EQ(m.ToolNames(), (std::vector<std::string>{"echo", "seen", "third"}));
}

TEST(PluginManagerTest, ToolCallsEndAtThePluginsTimeLimit) {
  QUILLO_REQUIRE_MCP(peers);
  TempDir home;
  Manager m(home / "plugins");
  config::Settings settings = With({Stdio("slow", peers.Scripted({"reverse"}), 1)});
  m.Load(&settings);
  tools::Registry registry;
  (void)m.RegisterInto(registry);
  auto start = std::chrono::steady_clock::now();
  auto r = registry.Execute(qb::Context::Background(), "echo", R"({"message":"held"})");
  // Running out of time is reported as the tool's text result, so the registry's caller sees an
  // ordinary answer.
  EXPECT_EQ(r.text, "error: context deadline exceeded");
  // Five seconds leaves slack over the limit of 1 set above, yet is far below the default of 120.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(PluginManagerTest, AnswersBecomeToolResults) {
  // Text parts are joined by line breaks, and a part of another kind leaves a short note in its
  // place. Images go to their own list in order and add no text. The first image has no type and
  // becomes image/png; the second keeps image/jpeg.
  auto r = ToResult({{.type = "text", .text = "line one", .mime_type = {}, .data = {}},
                     {.type = "image", .text = {}, .mime_type = {}, .data = "AAAA"},
                     {.type = "resource", .text = {}, .mime_type = {}, .data = {}},
                     {.type = "image", .text = {}, .mime_type = "image/jpeg", .data = "BBBB"}},
                    false);
  EXPECT_EQ(r.text, "line one\n[resource 内容省略]");
  ASSERT_EQ(r.images.size(), 2u);
  EXPECT_EQ(r.images[0].mime, "image/png");
  EXPECT_EQ(r.images[0].b64, "AAAA");
  EXPECT_EQ(r.images[1].mime, "image/jpeg");
  EXPECT_TRUE(r.err.empty());

  // A failure without content gets a stock message, since an empty err would read as success.
  auto empty_error = ToResult({}, true);
  EXPECT_EQ(empty_error.text, "error: 插件工具执行失败");
  EXPECT_EQ(empty_error.err, "error: 插件工具执行失败");
  auto text_error = ToResult({{.type = "text", .text = "bad path", .mime_type = {}, .data = {}}}, true);
  EXPECT_EQ(text_error.err, "bad path");
}

TEST(PluginManagerTest, WarmUpLoadsTheSharedManagerAndLogsEachWarning) {
  TempDir home;
  // Neither entry has a command or URL, so each yields one warning and no peer is needed.
  WriteText(home / "settings.json", R"({"plugins":[{"name":"empty"},{"name":"nothing-either"}]})");
  // This has to be set before the shared manager is first used, as its folder is expected under
  // this home.
  ScopedEnv env("YUQ_HOME", home.path().c_str());
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;
  // The callback refers to mu, cv and lines and may run on the warm-up thread, so it locks, and
  // those locals must outlive that thread.
  auto log = std::make_shared<const qb::Logger>(qb::LogLevel::kInfo, [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
    cv.notify_all();
  });
  std::thread warm = WarmPluginManager(log);
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return lines.size() >= 2; }));
  EXPECT_THAT(lines[0], HasSubstr("level=WARN msg=\"ai plugin\" detail="));
  EXPECT_THAT(lines[0], HasSubstr("command 与 url 均未配置，跳过"));
  EXPECT_EQ(Shared(nullptr).Warnings().size(), 2u);
  EXPECT_EQ(Shared(nullptr).plugin_dir(), home / "plugins");
  // Release the lock before joining: a further log line would wait for mu in the callback, and
  // join would then never return.
  lock.unlock();
  warm.join();
}

}  // namespace
}  // namespace harness::plugin
