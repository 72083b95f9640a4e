// Goals and ralph rounds against the scripted endpoint.
#include "harness/agent/goals.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <limits>
#include <thread>

#include "harness/agent/ralph.h"
#include "rig.h"

namespace harness::app {
namespace {

namespace qb = quillo::base;
using agent::GoalPhase;
using testing::HangReply;
using testing::LlmReply;
using testing::LlmRequest;
using testing::MessagesOf;
using testing::Rig;
using testing::TextStream;
using testing::ToolReply;
using testing::WaitFor;

// An update_goal call naming the goal's current id and revision.
std::function<LlmReply(const LlmRequest&)> Update(Rig& rig, std::string rest) {
  // The lambda builds its arguments when the request arrives, not when the reply is queued, so a
  // queued update still names the id and revision that earlier updates left behind. It keeps rest
  // by value but the rig by reference, so the rig must outlive the queued reply.
  return [&rig, rest](const LlmRequest&) {
    auto g = rig.h->Goals().Snapshot();
    // rest is pasted in as raw JSON members, so it starts with a quoted key, has no leading comma
    // and is already escaped.
    std::string args = R"({"goal_id":")" + g->id + R"(","revision":)" + std::to_string(g->revision) + "," + rest + "}";
    return ToolReply("update_goal", args);
  };
}

// Replies queued for "" are used up in order, one per request of the root. Eight are queued: two
// for the human turn, three for round 1, one for round 2 and two for round 3.
TEST(Goals, CreatedUpdatedAndBlockedAfterThreeRounds) {
  Rig rig;
  rig.server.PushFor("", ToolReply("create_goal", R"({"objective":"  ship it  ","max_goal_rounds":5})"));
  rig.server.PushFor("", TextStream("started"));
  // Round 1: an edit, then a blocked attempt that comes too early.
  rig.server.PushFor("", Update(rig, R"("action":"edit","objective":"ship it well")"));
  // This call is refused because only round 1 is under way. A refused call leaves the revision
  // alone, so the later blocked call still finds revision 2.
  rig.server.PushFor("", Update(rig, R"("action":"blocked","blocked_reason":"no disk")"));
  rig.server.PushFor("", TextStream("r1"));
  rig.server.PushFor("", TextStream("r2"));
  // Round 3: blocked now counts.
  rig.server.PushFor("", Update(rig, R"("action":"blocked","blocked_reason":"still\nno disk")"));
  rig.server.PushFor("", TextStream("blocked for good"));

  // One call plays the human turn and then the continuation rounds, and returns the answer of the
  // last turn. It stops at round 3 of 5 because the goal is blocked by then.
  auto answer = agent::RunAutoGoal(rig.h->Root(), &rig.h->Goals(), qb::Context::Background(), "make it happen");
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "blocked for good");
  auto g = rig.h->Goals().Snapshot();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->phase, GoalPhase::kBlocked);
  EXPECT_EQ(g->objective, "ship it well");
  // Creation gives revision 1, the edit 2 and the accepted blocked call 3.
  EXPECT_EQ(g->revision, 3);
  EXPECT_EQ(g->rounds_completed, 3);
  EXPECT_EQ(g->blocked_reason, "still\nno disk");
  EXPECT_FALSE(g->armed);
  // The goal stores the reason with its line break, but the event puts it on one line, so
  // "still\nno disk" is reported as "still no disk". The refused blocked call leaves no event.
  EXPECT_EQ(rig.EventsOf("goal"),
            (std::vector<std::string>{"created: ship it", "continuation round 1/5", "edited (r2)",
                                      "continuation round 2/5", "continuation round 3/5", "blocked: still no disk"}));

  // Requests are counted from 0: 0 and 1 belong to the human turn, 2 opens round 1, 3 follows the
  // edit and 4 carries the refusal of the early blocked call.
  auto root = rig.RequestsOf("");
  EXPECT_NE(MessagesOf(root[4]).find("blocked is rejected before the minimum of 3 completed goal rounds (now 1)"),
            std::string::npos);
  // Round 1 was opened before the edit, so its prompt still holds the first objective, with the
  // outer spaces trimmed. rfind with position 0 tests for a prefix.
  EXPECT_EQ(root[2].LastMessage().rfind("(automatic goal continuation, round 1 of 5 — this is not a new human "
                                        "message)\nContinue working toward the goal objective: ship it\n",
                                        0),
            0u)
      << root[2].LastMessage();
  // Continuation rounds are no human turns: create_goal refuses in them.
  auto again = rig.Exec("create_goal", R"({"objective":"another"})");
  EXPECT_EQ(again.err,
            "create_goal is rejected for non-human or subagent authority; goals belong to the direct human "
            "conversation");
}

// Works on the bare state, so each rule is checked by its error text or by the next revision that
// is accepted.
TEST(Goals, StateRulesWithoutTheModel) {
  agent::GoalState s;
  // Creation caps the round limit at 50, while the edit below may raise it to 80.
  auto g = s.Create("x", 80);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->round_limit, 50);
  EXPECT_TRUE(g->id.starts_with("goal_1_"));
  EXPECT_TRUE(RE2::FullMatch(g->created_at, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))")) << g->created_at;
  using U = agent::GoalState::Update;
  auto apply = [&](std::string action, std::int64_t rev, std::int64_t rounds = 0) {
    return s.Apply(U{.goal_id = g->id, .revision = rev, .action = action, .max_rounds = rounds});
  };
  // A wrong revision is refused without changing the goal, which is why the same pause with
  // revision 1 then succeeds.
  EXPECT_EQ(apply("pause", 2).error().message(), "revision 2 does not match the current revision 1; call get_goal "
                                                 "and copy the exact revision");
  EXPECT_TRUE(apply("pause", 1));
  // The first pause moved the goal to revision 2, so this call passes the revision check and fails
  // on the phase instead.
  EXPECT_EQ(apply("pause", 2).error().message(), "cannot pause a goal in phase \"paused\"");
  // A paused goal still occupies the single slot; a new one can be created only after it is
  // completed, as happens further down.
  auto second = s.Create("y", 0);
  EXPECT_EQ(second.error().message(), "an active goal already exists (goal_id=" + g->id +
                                          ", phase=paused); use update_goal to edit or complete it first");
  EXPECT_TRUE(apply("edit", 2, 80));
  EXPECT_EQ(s.Snapshot()->round_limit, 80);
  // The value has to be clamped while it is still 64 bits wide, and the stored limit becomes the
  // largest int.
  EXPECT_TRUE(apply("edit", 3, (std::int64_t{1} << 32) + 5));  // would wrap to 5 as an int
  EXPECT_EQ(s.Snapshot()->round_limit, std::numeric_limits<int>::max());
  // The revision is correct here, so the error is about the action. It does not use up revision 4,
  // which the complete call takes next.
  EXPECT_EQ(apply("launch", 4).error().message(), "unknown action \"launch\" (use edit|pause|resume|complete|blocked)");
  EXPECT_TRUE(apply("complete", 4));
  auto next = s.Create("y", 0);
  ASSERT_TRUE(next);
  // The refused creation took no number, so the second goal that exists is goal_2. A limit of 0
  // selects the default of 10.
  EXPECT_TRUE(next->id.starts_with("goal_2_"));
  EXPECT_EQ(next->round_limit, 10);
  std::string json = s.Marshal();
  // An unset blocked reason is left out of the JSON altogether, not written as an empty string.
  EXPECT_EQ(json.find("blocked_reason"), std::string::npos);
  EXPECT_NE(json.find("{\n  \"goal_id\": \"goal_2_"), std::string::npos) << json;
}

TEST(Goals, DisarmedGoalRunsOnlyTheHumanTurn) {
  Rig rig;
  // The limit counts continuation rounds only: the human turn uses two replies, then "round one"
  // and "round two" exhaust the limit of 2 with the goal still unfinished.
  rig.server.PushFor("", ToolReply("create_goal", R"({"objective":"o","max_goal_rounds":2})"));
  rig.server.PushFor("", TextStream("made"));
  rig.server.PushFor("", TextStream("round one"));
  rig.server.PushFor("", TextStream("round two"));
  auto a = agent::RunAutoGoal(rig.h->Root(), &rig.h->Goals(), qb::Context::Background(), "go");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "round two");
  EXPECT_EQ(rig.EventsOf("goal").back(), "continuation round 2/2");

  Rig other;
  other.server.PushFor("", ToolReply("create_goal", R"({"objective":"o"})"));
  other.server.PushFor("", TextStream("made"));
  // Without a goal state the call plays just the human turn, yet the tool still creates the goal
  // in the harness. That leaves an open goal with no rounds played.
  ASSERT_TRUE(agent::RunAutoGoal(other.h->Root(), nullptr, qb::Context::Background(), "go"));
  // Disarming keeps the goal but stops automatic rounds, so the next call ends after the human
  // turn and the count stays at 0.
  other.h->Goals().DisarmAfterResume();
  other.server.PushFor("", TextStream("just this"));
  auto b = agent::RunAutoGoal(other.h->Root(), &other.h->Goals(), qb::Context::Background(), "next");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, "just this");
  EXPECT_EQ(other.h->Goals().Snapshot()->rounds_completed, 0);
}

TEST(Goals, CancelInARoundReturnsTheContextsError) {
  Rig rig;
  rig.server.PushFor("", ToolReply("create_goal", R"({"objective":"o"})"));
  rig.server.PushFor("", TextStream("made"));
  rig.server.PushFor("", HangReply());
  qb::Context ctx = qb::Context::Background().WithCancel();
  std::thread cancel([&] {
    // The first two requests are the human turn, so the third is the hanging one of round 1.
    // Cancelling earlier would test the human turn instead.
    if (WaitFor([&] { return rig.server.ChatRequests().size() == 3; })) ctx.Cancel();
  });
  auto r = agent::RunAutoGoal(rig.h->Root(), &rig.h->Goals(), ctx, "go");
  // Join before the assertion: a failed ASSERT returns from the test, and destroying a thread that
  // is still joinable ends the program.
  cancel.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(qb::kCanceled)) << r.error().message();
}

TEST(Ralph, EndsOnCompleteAndOnBlocker) {
  struct Case {
    std::vector<std::string> reports;
    std::string want_start;
    int rounds;
  };
  // With three rounds allowed, the first case goes on after PROGRESS and ends at round 2 on an
  // indented COMPLETE. In the second, the BLOCKER line comes first and wins over the COMPLETE
  // after it. In the third, lower case is no marker, so all three rounds run and the last report
  // is returned.
  const std::vector<Case> cases = {
      {{"PROGRESS: half", "done\n  COMPLETE: all good"},
       "Ralph loop finished: a worker reported completion at round 2/3.\n\nWorker report:\n\ndone\n  COMPLETE: all good",
       2},
      {{"BLOCKER: no disk\nCOMPLETE: not really"},
       "Ralph loop stopped: a worker reported a concrete blocker at round 1/3.\n\nBlocker: no disk\n\nWorker report:",
       1},
      {{"complete: lower case", "a", "b"},
       "Ralph loop reached its round limit (3) without COMPLETE or BLOCKER. Last worker report:\n\nb", 3},
  };
  for (const Case& c : cases) {
    Rig rig;
    rig.server.PushFor("", TextStream("hello"));
    // Without this turn the tool refuses to run, as the next test shows.
    ASSERT_TRUE(rig.h->Root().RunAs(qb::Context::Background(), "hi", true));  // a human turn
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
      // Each round is a fresh agent with its own label, ralph-r1, ralph-r2 and so on, so each
      // report is queued under its round's label.
      rig.server.PushFor("ralph-r" + std::to_string(i + 1), TextStream(c.reports[i]));
    }
    auto r = rig.Exec("ralph", R"({"objective":" fix the build ","maxRounds":3})");
    ASSERT_EQ(r.err, "");
    EXPECT_EQ(r.text.rfind(c.want_start, 0), 0u) << r.text;
    EXPECT_EQ(rig.EventsOf("phase").size(), static_cast<std::size_t>(c.rounds));
    std::string prompt = rig.RequestsOf("ralph-r1")[0].LastMessage();
    EXPECT_EQ(prompt.rfind("Ralph round 1 of 3.\nObjective (immutable): fix the build\n\nYou are a Ralph round worker.", 0),
              0u)
        << prompt;
  }
}

TEST(Ralph, RefusalsAndReportParsing) {
  Rig rig;
  EXPECT_EQ(rig.Exec("ralph", R"({"objective":"x"})").err,
            "ralph is reserved for the direct human conversation (explicitly requested fresh-agent iteration)");
  // The same rig has still had no human turn, so this error shows that the objective is checked
  // before the authority.
  EXPECT_EQ(rig.Exec("ralph", "").err, "objective is required");
  using agent::ParseRalphReport;
  using agent::RalphKind;
  // The value ends at the line break and is trimmed on both sides, while its inner space stays.
  EXPECT_EQ(ParseRalphReport("x\n BLOCKER:  a b \nCOMPLETE: c"), std::pair(RalphKind::kBlocker, std::string("a b")));
  EXPECT_EQ(ParseRalphReport("PROGRESS: p").first, RalphKind::kProgress);
}

}  // namespace
}  // namespace harness::app
