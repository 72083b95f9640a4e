#include "harness/tools/fs_policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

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
  TempDir record;  // the user's own folder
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
  FsPolicy p(ws, true, false, host, record.path());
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
  FsPolicy again(ws, true, false, nullptr, record.path());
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

// A grants file this program did not write (a checkout, a shell command) grants nothing until
// the user grants the folder again; what was recorded keeps working.
TEST_F(FsPolicyTest, GrantsFileIsTrustedOnlyAsRecorded) {
  auto host = std::make_shared<ScriptedHost>();
  fs::create_directories(root / "mine");
  {
    FsPolicy p(ws, true, false, host, record.path());
    ASSERT_FALSE(p.CheckWrite(root / "mine/a", true));
    host->escalation = {true, root / "mine"};
    ASSERT_TRUE(p.AskAndEscalate("write", root / "mine/a", "danger-full-access", "r"));
  }
  // Someone adds a folder to the file.
  WriteText(ws + "/.yuq/grants.json", "[\"" + (root / "mine") + "\", \"" + (root / "outside") + "\", \"/etc\"]");
  FsPolicy later(ws, true, false, host, record.path());
  EXPECT_EQ(later.Grants(), std::vector<std::string>{root / "mine"});
  EXPECT_TRUE(later.CheckWrite(root / "mine/b", true));
  qb::Result<std::string> unused = later.CheckWrite(root / "outside/b", true);
  ASSERT_FALSE(unused);
  EXPECT_NE(unused.error().message().find("this program did not record that grant"), std::string::npos);
  EXPECT_FALSE(later.CheckWrite("/etc/b", true));
  // Without a record at all (a fresh checkout) nothing is granted.
  EXPECT_TRUE(FsPolicy(ws, true, false, nullptr, (root / "other-user")).Grants().empty());
  // The user confirms one: it is recorded, and the unconfirmed entries stay in the file unused.
  host->escalation = {true, root / "outside"};
  ASSERT_TRUE(later.AskAndEscalate("write", root / "outside/b", "danger-full-access", "r"));
  FsPolicy third(ws, true, false, nullptr, record.path());
  EXPECT_EQ(third.Grants(), (std::vector<std::string>{root / "mine", root / "outside"}));
  EXPECT_FALSE(third.CheckWrite("/etc/b", true));
  EXPECT_EQ(ReadText(ws + "/.yuq/grants.json"),
            "[\n  \"/etc\",\n  \"" + (root / "mine") + "\",\n  \"" + (root / "outside") + "\"\n]");
}

// Checks see the file a write really reaches: a link in a granted folder or in the workspace
// that leads elsewhere is judged, recorded and asked about by its target.
TEST_F(FsPolicyTest, ChecksAndPromptsSeeTheRealTarget) {
  auto host = std::make_shared<ScriptedHost>();
  fs::create_directories(root / "granted");
  fs::create_directories(root / "secret");
  WriteText(root / "secret/key", "k");
  fs::create_symlink(root / "secret/key", root / "granted/innocent");
  fs::create_symlink(root / "secret/key", ws + "/notes.txt");
  FsPolicy p(ws, true, false, host, record.path());
  host->escalation = {true, root / "granted"};
  ASSERT_FALSE(p.CheckWrite(root / "granted/x", true));
  ASSERT_TRUE(p.AskAndEscalate("write", root / "granted/x", "danger-full-access", "r"));
  host->escalation = {false, ""};

  for (const std::string& path : {root / "granted/innocent", ws + "/notes.txt"}) {
    qb::Result<std::string> r = p.CheckWrite(path, true);
    ASSERT_FALSE(r) << path;
    EXPECT_NE(r.error().message().find("(really \"" + (root / "secret/key") + "\")"), std::string::npos)
        << r.error().message();
    EXPECT_EQ(p.Target(path), root / "secret/key");
    // The prompt names the real file.
    EXPECT_FALSE(p.AskAndEscalate("write", p.Target(path), "danger-full-access", "r"));
    EXPECT_EQ(host->escalations().back().subject, root / "secret/key");
  }
  // A granted folder reached through a link still covers its own files.
  fs::create_symlink(root / "granted", ws + "/to-granted");
  EXPECT_EQ(*p.CheckWrite(ws + "/to-granted/new", true), root / "granted/new");
}

TEST_F(FsPolicyTest, SpecialGrantsFilesCountAsNone) {
  fs::create_directories(ws + "/.yuq");
  std::string grants = ws + "/.yuq/grants.json";
  ASSERT_EQ(::mkfifo(grants.c_str(), 0600), 0);
  EXPECT_TRUE(FsPolicy(ws, true, false, nullptr, record.path()).Grants().empty());
  fs::remove(grants);
  fs::create_symlink("/dev/zero", grants);
  EXPECT_TRUE(FsPolicy(ws, true, false, nullptr, record.path()).Grants().empty());
}

// The workspace's ".yuq" counts only as a real folder: grants behind a link there are not
// read, and a new grant is not written through it.
TEST_F(FsPolicyTest, GrantsLiveOnlyInARealYuqFolder) {
  auto host = std::make_shared<ScriptedHost>();
  fs::create_directories(root / "mine");
  WriteText(root / "outside/grants.json", "[\"" + (root / "mine") + "\"]");
  fs::create_symlink(root / "outside", ws + "/.yuq");
  FsPolicy p(ws, true, false, host, record.path());
  EXPECT_TRUE(p.Grants().empty());
  host->escalation = {true, root / "mine"};
  ASSERT_FALSE(p.CheckWrite(root / "mine/a", true));
  ASSERT_TRUE(p.AskAndEscalate("write", root / "mine/a", "danger-full-access", "r"));
  EXPECT_EQ(ReadText(root / "outside/grants.json"), "[\"" + (root / "mine") + "\"]") << "not written through the link";
  EXPECT_TRUE(fs::is_symlink(ws + "/.yuq"));
}

}  // namespace
}  // namespace harness::tools
