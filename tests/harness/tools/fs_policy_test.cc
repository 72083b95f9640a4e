#include "harness/tools/fs_policy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "harness/tools/scripted_host.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
namespace qb = quillo::base;
using testing::ReadText;
using testing::ScriptedHost;
using testing::TempDir;
using testing::WriteText;

class FsPolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws = root / "ws";
    fs::create_directories(ws);
    fs::create_directories(root / "outside");
    fs::create_directories(root / "ws-old");
    WriteText(ws + "/existing.txt", "x");
    fs::create_symlink(root / "outside", ws + "/link-out");
    fs::create_symlink(ws + "/notes", ws + "/link-in");
    fs::create_symlink(ws + "/nowhere/deep", ws + "/dangling");
    fs::create_symlink(root / "outside/missing.txt", ws + "/dangling-out");
    fs::create_symlink(ws + "/loop-b", ws + "/loop-a");
    fs::create_symlink(ws + "/loop-a", ws + "/loop-b");
  }
  TempDir root;
  std::string ws;
};

TEST_F(FsPolicyTest, InWorkspaceResolvesLinks) {
  FsPolicy p(ws, true, false, nullptr);
  struct Case {
    std::string path;
    bool inside;
  };
  std::vector<Case> cases = {
      {ws, true},
      {ws + "/", true},
      {ws + "/notes/new/a.txt", true},        // does not exist yet
      {ws + "/link-out/f.txt", false},        // a link inside pointing outside
      {ws + "/link-in/f.txt", true},
      {ws + "/dangling", true},               // points to a missing place inside
      {ws + "/dangling-out", false},          // writing through it would create a file outside
      {ws + "/loop-a/x", true},               // a loop does not resolve: the path as given
      {root / "ws-old", false},               // a sibling sharing the name's start
      {root / "ws-old/a", false},
      {root / "outside/../ws/a", true},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) EXPECT_EQ(p.InWorkspace(c.path), c.inside) << c.path;

  // A workspace given through a link is the same workspace.
  fs::create_symlink(ws, root / "ws-link");
  FsPolicy via_link(root / "ws-link", true, false, nullptr);
  EXPECT_TRUE(via_link.InWorkspace(ws + "/a.txt"));
  EXPECT_TRUE(via_link.InWorkspace(root / "ws-link/a.txt"));
  EXPECT_EQ(via_link.workspace(), root / "ws-link");
}

TEST_F(FsPolicyTest, ChecksFollowTheFlags) {
  FsPolicy p(ws, true, false, nullptr);
  // Relative paths join the workspace, also through missing folders.
  qb::Result<std::string> rel = p.CheckWrite("notes/a.txt", true);
  ASSERT_TRUE(rel);
  EXPECT_EQ(*rel, ws + "/notes/a.txt");

  qb::Result<std::string> etc = p.CheckWrite("/etc/x", true);
  ASSERT_FALSE(etc);
  EXPECT_EQ(etc.error().message(),
            "[sandbox: file access denied under write-workspace mode] path \"/etc/x\" is outside the workspace \"" + ws +
                "\"; to write it, user approval is required and was not granted (or no host is available) — this is "
                "final for this file");
  EXPECT_FALSE(p.CheckWrite("link-out/f.txt", true));

  // An existing file must be read (or written) first.
  qb::Result<std::string> unread = p.CheckWrite("existing.txt", true);
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(),
            "refusing to modify \"existing.txt\": read it first with the read tool (the default fs-observation-policy "
            "requires it). If you just created or edited it in this session, that already counts");
  EXPECT_TRUE(p.CheckWrite("existing.txt", false));
  p.MarkRead(ws + "/existing.txt");
  EXPECT_TRUE(p.CheckWrite("existing.txt", true));

  // Reads are free while read-workspace is off.
  EXPECT_TRUE(p.CheckRead("/etc/hostname"));

  // "off": anything goes, no read needed.
  p.SetPolicy(false, false);
  EXPECT_EQ(p.Limits(), std::make_pair(false, false));
  EXPECT_TRUE(p.CheckWrite("/etc/x", true));
  WriteText(ws + "/other.txt", "y");
  EXPECT_TRUE(p.CheckWrite("other.txt", true));

  // read-workspace alone: reads confined, writes not.
  p.SetPolicy(false, true);
  qb::Result<std::string> r = p.CheckRead("../outside/f");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "[read-policy: path \"../outside/f\" is outside the workspace \"" + ws +
                                     "\"; reading outside the workspace is not permitted in this mode]");
  EXPECT_TRUE(p.CheckRead("notes/a.txt"));
  EXPECT_TRUE(p.CheckWrite(root / "outside/f", true));
}

TEST_F(FsPolicyTest, DeniedWritesEscalateOnceThroughTheHost) {
  auto host = std::make_shared<ScriptedHost>();
  FsPolicy p(ws, true, false, host);
  std::string target = root / "outside/a.txt";

  // No denial recorded yet: nothing to ask about.
  EXPECT_FALSE(p.AskAndEscalate("write", target, "danger-full-access", "r"));
  EXPECT_TRUE(host->escalations().empty());

  ASSERT_FALSE(p.CheckWrite(target, true));
  host->escalation = {true, root / "outside"};
  EXPECT_TRUE(p.AskAndEscalate("write", target, "danger-full-access", "写入工作区外: " + target));
  ASSERT_EQ(host->escalations().size(), 1u);
  EXPECT_EQ(host->escalations()[0].subject, target);
  EXPECT_EQ(p.Grants(), std::vector<std::string>{root / "outside"});
  // The grant covers files directly in the folder, not in its sub-folders.
  EXPECT_TRUE(p.CheckWrite(root / "outside/b.txt", true));
  EXPECT_FALSE(p.CheckWrite(root / "outside/sub/c.txt", true));
  // Persisted in the workspace, sorted, two-space indent, no final line break.
  EXPECT_EQ(ReadText(ws + "/.yuq/grants.json"), "[\n  \"" + (root / "outside") + "\"\n]");
  // A new policy over the same workspace loads it.
  FsPolicy again(ws, true, false, nullptr);
  EXPECT_EQ(again.Grants(), std::vector<std::string>{root / "outside"});

  // The record was consumed: an explicit retry finds nothing.
  qb::Status retry = p.Escalate("write", target, "danger-full-access", "needed");
  ASSERT_FALSE(retry);
  EXPECT_NE(retry.error().message().find("there is no recorded denial for this exact write call"), std::string::npos);
}

TEST_F(FsPolicyTest, ExplicitEscalationNeedsARecordAJustificationAndApproval) {
  auto host = std::make_shared<ScriptedHost>();
  FsPolicy p(ws, true, false, nullptr);  // no host: denials stay recorded
  std::string target = "/etc/x";
  ASSERT_FALSE(p.CheckWrite(target, true));

  EXPECT_EQ(p.Escalate("write", target, "write-workspace", "   ").error().message(),
            "sandbox_permissions requires a one-sentence justification");
  EXPECT_EQ(p.Escalate("write", target, "write-workspace", "why").error().message(),
            "no host available to approve the escalation");
  p.SetHost(host);
  host->escalation = {false, ""};
  EXPECT_EQ(p.Escalate("edit", target, "danger-full-access", "why").error().message(),
            "the user rejected the escalation for this edit call — stop and explain, never work around it (attempting "
            "or escalating other calls later is still allowed)");
  host->escalation = {true, "/etc"};
  EXPECT_TRUE(p.Escalate("write", target, "anything", "why"));
  EXPECT_EQ(host->escalations().back().permission, "anything");
  EXPECT_TRUE(p.Grants().empty()) << "an explicit approval covers one call";
  EXPECT_FALSE(p.Escalate("write", target, "anything", "why")) << "one shot";
}

TEST_F(FsPolicyTest, GrantsFileCountsAsOutsideForWriting) {
  FsPolicy p(ws, true, false, nullptr);
  EXPECT_FALSE(p.CheckWrite(".yuq/grants.json", true));
  EXPECT_FALSE(p.CheckWrite(ws + "/.yuq/../.yuq/grants.json", true));
  fs::create_directories(ws + "/.yuq");
  fs::create_symlink(ws + "/.yuq/grants.json", ws + "/innocent.json");
  EXPECT_FALSE(p.CheckWrite("innocent.json", true));
  EXPECT_TRUE(p.CheckWrite(".yuq/memory.json", true));
  EXPECT_TRUE(p.CheckRead(".yuq/grants.json"));
}

TEST_F(FsPolicyTest, BadGrantsFileIsIgnoredAndRewrittenByTheNextGrant) {
  WriteText(ws + "/.yuq/grants.json", "{not json");
  auto host = std::make_shared<ScriptedHost>();
  FsPolicy p(ws, true, false, host);
  EXPECT_TRUE(p.Grants().empty());
  std::string target = root / "outside/x";
  ASSERT_FALSE(p.CheckWrite(target, true));
  host->escalation = {true, root / "outside"};
  ASSERT_TRUE(p.AskAndEscalate("write", target, "danger-full-access", "r"));
  EXPECT_EQ(ReadText(ws + "/.yuq/grants.json"), "[\n  \"" + (root / "outside") + "\"\n]");
}

}  // namespace
}  // namespace harness::tools
