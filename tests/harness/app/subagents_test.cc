// Sub-agents against the scripted endpoint, which answers each agent by its label.
#include "harness/agent/subagents.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>

#include "harness/tools/scripted_host.h"
#include "rig.h"

namespace harness::app {
namespace {

namespace qb = quillo::base;
using testing::HangReply;
using testing::MessagesOf;
using testing::Rig;
using testing::TextStream;
using testing::ToolReply;
using testing::WaitFor;

// Going through the JSON library escapes quotes and line breaks in the texts, which pasting them
// into a literal would not.
std::string StartArgs(std::string_view description, std::string_view prompt, bool background) {
  qb::Json j = qb::Json::object();
  j["description"] = description;
  j["prompt"] = prompt;
  j["run_in_background"] = background;
  return j.dump();
}

// One model reply starts both children, so a single root turn covers a result returned inside the
// turn and one that arrives after it.
TEST(Subagents, RootStartsOneInTheForegroundAndOneInTheBackground) {
  Rig rig;
  rig.server.PushFor("", quillo::testing::ToolCallStream({{"subagent", StartArgs("alpha", "do a", false)},
                                                          {"subagent", StartArgs("beta", "do b", true)}}));
  rig.server.PushFor("alpha", TextStream("alpha done"));
  // The background child answers once the root's turn is over, so its notice waits.
  std::atomic<bool> root_over{false};
  rig.server.PushFor("beta", [&](const testing::LlmRequest&) {
    // Holding back the answer keeps beta running for the whole root turn; a faster child could
    // deliver its result before the turn ends.
    WaitFor([&] { return root_over.load(); });
    return TextStream("beta done");
  });
  rig.server.PushFor("", TextStream("root done"));
  auto answer = rig.h->Root().RunAs(qb::Context::Background(), "split the work", true);
  // Set before the assertion, because a failed ASSERT would leave the test with beta still waiting
  // for the flag.
  root_over = true;
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "root done");

  // The foreground answer came back through the tool call; the background start at once.
  std::string root_second = MessagesOf(rig.RequestsOf("")[1]);
  // The messages are searched as dumped JSON, where a line break appears as a backslash and an n,
  // hence the doubled backslashes.
  EXPECT_NE(root_second.find("(alpha) result:\\n\\nalpha done"), std::string::npos) << root_second;
  EXPECT_NE(root_second.find("subagent started in the background: id=agent_2_"), std::string::npos);

  auto notices = rig.h->Root().RunAndWaitBackground(std::chrono::seconds(10));
  // Only beta leaves a notice. Alpha's answer was already delivered as the result of its tool
  // call.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(", label: beta, outcome: completed\nfinal assistant message:\nbeta done\n"),
            std::string::npos)
      << notices[0];
  std::string listing = rig.Exec("list_agents", "").text;
  // Ids are numbered in starting order and end in a varying hex part, so the test matches them by
  // pattern.
  EXPECT_TRUE(RE2::PartialMatch(listing, R"(agent_1_[0-9a-f]+  status=idle label="alpha"\nagent_2_)")) << listing;
  // A child's prompt carries the sub-agent identity with its label.
  EXPECT_NE(rig.RequestsOf("alpha")[0].SystemPrompt().find("(label \"alpha\")"), std::string::npos);
}

TEST(Subagents, DepthLimitRefusesTheNextGeneration) {
  // Children of the root have depth 0. With a limit of 1, l0 at depth 0 and l1 at depth 1 may run,
  // and l1's attempt to start l2 is refused.
  Rig rig(BuildOptions{.depth_limit = 1});
  rig.server.PushFor("l0", ToolReply("subagent", StartArgs("l1", "go deeper", false)));
  rig.server.PushFor("l1", ToolReply("subagent", StartArgs("l2", "go deeper still", false)));
  rig.server.PushFor("l1", TextStream("l1 stopped"));
  rig.server.PushFor("l0", TextStream("l0 stopped"));
  // The children run in the foreground, each inside its parent's tool call, so the whole chain has
  // finished when this returns.
  auto r = rig.Exec("subagent", StartArgs("l0", "start", false));
  ASSERT_EQ(r.err, "");
  EXPECT_NE(r.text.find("l0 stopped"), std::string::npos);
  auto l1 = rig.RequestsOf("l1");
  // The refusal comes back to l1 as a tool result and does not end its run: the first request asks
  // for l2 and the second carries the refusal.
  ASSERT_EQ(l1.size(), 2u);
  EXPECT_NE(MessagesOf(l1[1]).find("subagent depth limit reached (1); delegate from a shallower agent instead"),
            std::string::npos);
  // The refusal happens before any request is made for l2, so no reply had to be queued for it.
  EXPECT_TRUE(rig.RequestsOf("l2").empty());
  std::string tree = rig.Exec("list_agents", R"({"scope":"descendants"})").text;
  EXPECT_TRUE(RE2::PartialMatch(tree, R"(agent_1_\w+  depth=0 parent=agent_root status=idle label="l0"\n)"
                                      R"(agent_2_\w+  depth=1 parent=agent_1_\w+ status=idle label="l1")"))
      << tree;
}

TEST(Subagents, ForkSeesCompletedTurnsOnly) {
  Rig rig;
  rig.server.PushFor("", TextStream("first answer"));
  ASSERT_TRUE(rig.h->Root().RunAs(qb::Context::Background(), "turn one", true));
  // The fork is called from within turn two, which is still open, so neither "turn two" nor the
  // fork call itself may show up in the child's history.
  rig.server.PushFor("", ToolReply("subagent_fork", StartArgs("forky", "continue from here", false)));
  rig.server.PushFor("forky", TextStream("fork done"));
  rig.server.PushFor("", TextStream("ok"));
  ASSERT_TRUE(rig.h->Root().RunAs(qb::Context::Background(), "turn two", true));

  const auto msgs = rig.RequestsOf("forky").at(0).json["messages"];
  // The four messages are the child's own system prompt, the question and answer of turn one, and
  // the new prompt.
  ASSERT_EQ(msgs.size(), 4u) << msgs.dump();
  EXPECT_EQ(msgs[0]["role"], "system");
  EXPECT_NE(msgs[0]["content"].get<std::string>().find("(label \"forky\")"), std::string::npos);
  EXPECT_EQ(msgs[1]["content"], "turn one");
  EXPECT_EQ(msgs[2]["content"], "first answer");
  EXPECT_EQ(msgs[3]["content"], "continue from here");
}

TEST(Subagents, InterruptStopsABackgroundRunAndSendMessageContinuesIt) {
  Rig rig;
  // A reply that never completes keeps the child in its turn until it is interrupted.
  rig.server.PushFor("sleeper", HangReply());
  auto started = rig.Exec("subagent", StartArgs("sleeper", "wait forever", true));
  ASSERT_EQ(started.err, "");
  std::string id = rig.h->Manager().Children().at(0)->ID();
  // Wait until the request has reached the endpoint, so that the message and the interrupt below
  // meet a child that is in the middle of its turn.
  ASSERT_TRUE(WaitFor([&] { return rig.RequestsOf("sleeper").size() == 1; }));

  // Running: a message is parked as a deferred instruction.
  auto queued = rig.Exec("send_message", R"({"subagent_id":")" + id + R"(","message":"also this"})");
  EXPECT_EQ(queued.err, "");
  auto root_id = rig.Exec("interrupt_agent", R"({"agent_id":"agent_root"})");
  // The root's own id is not accepted as a target and is reported like an id that does not exist.
  EXPECT_EQ(root_id.err, "unknown agent id \"agent_root\"");
  auto stop = rig.Exec("interrupt_agent", R"({"agent_id":")" + id + R"("})");
  EXPECT_EQ(stop.text, "stop request accepted for " + id +
                           "; only its current turn stops — queued messages stay parked and the agent stays available");
  // Waits for the stopped run to wind down. An interrupted run also gives one notice, with a
  // placeholder because the model never answered.
  auto notices = rig.h->Root().RunAndWaitBackground(std::chrono::seconds(10));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("outcome: interrupted\nfinal assistant message:\n(no final message)"), std::string::npos)
      << notices[0];

  // Idle: the message becomes its next turn, which sees the parked instruction too.
  rig.server.PushFor("sleeper", TextStream("woke up"));
  auto sent = rig.Exec("send_message", R"({"subagent_id":")" + id + R"(","message":"now finish"})");
  EXPECT_EQ(sent.err, "");
  // Both conditions are needed: the child may look idle before its new turn has begun, and the
  // second request is counted before its answer has been handled.
  ASSERT_TRUE(WaitFor([&] { return !rig.h->Manager().HasRunningDescendants(rig.h->Root()) &&
                                  rig.RequestsOf("sleeper").size() == 2; }));
  notices = rig.h->Root().RunAndWaitBackground(std::chrono::seconds(10));
  // The notice of the interrupted run was handed out by the earlier call and is not repeated.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("outcome: completed\nfinal assistant message:\nwoke up"), std::string::npos);
  std::string second = MessagesOf(rig.RequestsOf("sleeper")[1]);
  EXPECT_NE(second.find("deferred user instruction (deliver after the current turn finishes): also this"),
            std::string::npos)
      << second;
  EXPECT_NE(second.find("now finish"), std::string::npos);
}

// Builds a small tree in which the root has the children a and b, and a has the child a1. The runs
// are in the foreground, so all three are idle when the checks begin.
TEST(Subagents, MessagesAndInterruptsOnlyReachDescendants) {
  Rig rig;
  rig.server.PushFor("a", ToolReply("subagent", StartArgs("a1", "inner", false)));
  rig.server.PushFor("a1", TextStream("inner done"));
  rig.server.PushFor("a", TextStream("a done"));
  ASSERT_EQ(rig.Exec("subagent", StartArgs("a", "outer", false)).err, "");
  rig.server.PushFor("b", TextStream("b done"));
  ASSERT_EQ(rig.Exec("subagent", StartArgs("b", "other", false)).err, "");
  auto kids = rig.h->Manager().Children();  // ids sort as a1 is agent_2, b agent_3
  // The manager lists all three agents together, with the grandchild between the two children. The
  // label check below guards this order, on which the indexes depend.
  std::string a = kids[0]->ID(), a1 = kids[1]->ID(), b = kids[2]->ID();
  ASSERT_EQ(kids[1]->Label(), "a1");

  // A message goes one level down only, so even the root cannot write to its grandchild, although
  // it may interrupt it.
  auto grand = rig.Exec("send_message", R"({"subagent_id":")" + a1 + R"(","message":"hi"})");
  EXPECT_EQ(grand.err, "message NOT delivered: subagent \"" + a1 +
                           "\" is not your direct child (send_message works on depth-1 children only; use list_agents "
                           "to recall them)");
  // The grandparent may interrupt a grandchild; a sibling of its parent may not.
  EXPECT_TRUE(rig.h->Manager().Interrupt(rig.h->Root(), a1));
  // b is on the same level as a, which makes a1 no descendant of b, and the interrupt is refused.
  auto sibling = rig.h->Manager().Interrupt(*kids[2], a1);
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().message(), "agent \"" + a1 +
                                           "\" is not your descendant; you may only interrupt your direct child or "
                                           "deeper agents under you");
  // A prompt of blanks counts as missing, so it is refused before any child is started.
  EXPECT_EQ(rig.Exec("subagent", R"({"description":"x","prompt":"  "})").err,
            "prompt is required (complete and self-contained — the subagent does not see this conversation)");
  EXPECT_EQ(rig.Exec("subagent", R"({"prompt":"p"})").err, "description is required (3-5 words, for display)");
  EXPECT_EQ(rig.Exec("list_agents", R"({"scope":"all"})").err, "scope must be children or descendants");
  (void)a;
  (void)b;
}

// Approval is switched on for the root alone, and the child has no host set by the test, so the
// recorded call shows that both are taken from the root.
TEST(Subagents, ReviewModeSendsAChildsBashToTheRootsHost) {
  Rig rig;
  auto host = std::make_shared<tools::testing::ScriptedHost>();
  // The host declines each tool call and gives a reason, which must travel back to the child's
  // model.
  host->tool = {.approved = false, .feedback = "not now"};
  rig.h->Root().SetHost(host);
  rig.h->Root().SetApproveMode(true);
  rig.server.PushFor("worker", ToolReply("bash", R"({"command":"touch should-not-exist"})"));
  rig.server.PushFor("worker", TextStream("gave up"));
  auto r = rig.Exec("subagent", StartArgs("worker", "touch a file", false));
  // A declined command is no failure of the run: the child reads the denial, answers "gave up" and
  // ends normally.
  ASSERT_EQ(r.err, "");
  auto calls = host->tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "bash");
  // The outcome is also checked on disk, as a command that ran before the question was answered
  // would have left the file.
  EXPECT_FALSE(std::filesystem::exists(rig.ws / "should-not-exist"));
  std::string second = MessagesOf(rig.RequestsOf("worker")[1]);
  EXPECT_NE(second.find("[denied]"), std::string::npos);
  EXPECT_NE(second.find("not now"), std::string::npos);
}

TEST(Subagents, OneLineAndShortIds) {
  // Outer blanks are trimmed and the line break becomes a space, so the text fits on one line of a
  // listing.
  EXPECT_EQ(agent::OneLine("  a\nb  ", 60), "a b");
  // The limit counts characters, not bytes: "héllo" is 5 characters but 6 bytes in UTF-8, and it
  // stays whole. The ellipsis comes on top of the limit.
  EXPECT_EQ(agent::OneLine("héllo wörld", 5), "héllo…");
  std::string id = agent::ShortID();
  // The length varies from 1 to 5 digits, so code that reads such ids must not count on a fixed
  // width.
  EXPECT_TRUE(RE2::FullMatch(id, "[0-9a-f]{1,5}")) << id;
}

}  // namespace
}  // namespace harness::app
