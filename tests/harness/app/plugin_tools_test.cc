// A harness whose plug-in source is a real plug-in manager connected to the scripted stdio
// MCP server: its tools reach every agent, and the ones not marked read-only are blocked
// while the root plans.
#include "harness/app/plugin_tools.h"

#include <gtest/gtest.h>

#include "rig.h"
#include "testing/mcp_peers.h"

namespace harness::app {
namespace {

namespace qb = quillo::base;
using testing::MessagesOf;
using testing::Rig;
using testing::TextStream;
using testing::ToolCallStream;

TEST(PluginTools, ManagerToolsReachTheAgentsAndPlanModeBlocksTheWritingOnes) {
  QUILLO_REQUIRE_MCP(peers);
  tools::testing::TempDir home;
  auto manager = std::make_shared<plugin::Manager>(home / "plugins");
  config::Plugin entry;
  entry.name = "s";
  entry.command = peers.Scripted();
  config::Settings settings;
  settings.plugins = std::vector<config::Plugin>{entry};
  int asked = 0;
  BuildOptions o;
  o.settings = settings;
  o.plugins = [&](const config::Settings& s) -> std::shared_ptr<PluginTools> {
    ++asked;
    manager->Load(&s);
    return std::make_shared<ManagerPlugins>(manager);
  };
  Rig rig(std::move(o));
  EXPECT_EQ(asked, 1);
  ASSERT_TRUE(rig.h->Plugins());
  EXPECT_TRUE(rig.h->Plugins()->Warnings().empty());
  for (const char* name : {"echo", "seen", "third"}) EXPECT_TRUE(rig.h->Root().Reg().Has(name)) << name;
  EXPECT_TRUE(rig.h->VerifyAllToolsRegistered());

  // In plan mode the read-only "echo" runs and "seen" is refused.
  rig.h->Root().SetPlanMode(true);
  rig.server.PushFor("", ToolCallStream({{"echo", R"({"message":"via plugin"})"}, {"seen", "{}"}}));
  rig.server.PushFor("", TextStream("planned"));
  auto answer = rig.h->Root().RunAs(qb::Context::Background(), "look around", true);
  ASSERT_TRUE(answer) << answer.error().message();
  std::string second = MessagesOf(rig.RequestsOf("")[1]);
  EXPECT_NE(second.find("via plugin"), std::string::npos) << second;
  EXPECT_NE(second.find("[plan mode]"), std::string::npos) << second;
  EXPECT_NE(second.find("（seen）"), std::string::npos) << second;

  // A sub-agent gets the plug-in tools too.
  rig.server.PushFor("kid", TextStream("ok"));
  auto run = rig.h->Manager().Subagent(qb::Context::Background(), rig.h->Root(), "kid", "go", false);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_TRUE(rig.h->Manager().Find(run->id)->Reg().Has("seen"));
  manager->Close();
}

}  // namespace
}  // namespace harness::app
