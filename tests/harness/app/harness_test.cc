/*
 * Builds harnesses and checks what the build wires together: the tools of the root and its
 * sub-agents, limits, cache key, shell environment, file policy, plan mode and shutdown. Model
 * answers are queued under an agent's label before the call that starts that agent, because the
 * scripted endpoint picks the reply by label. Tools run through Exec go straight to the root's
 * registry, with no model turn in between. A test that needs other options or a clean state builds
 * its own rig, since agents, settings and events belong to one harness. Values that are compared
 * after a change or a close, such as the artifacts folder, are read beforehand.
 */
#include "harness/app/harness.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "harness/app/plan_ctl.h"
#include "harness/tools/scripted_host.h"
#include "harness/tools/shell_fixture.h"
#include "rig.h"

namespace harness::app {
namespace {

using testing::Rig;
using testing::TextStream;

// Kept in alphabetical order because it is compared directly with a child's registry; a new tool
// has to go in at its sorted place.
const std::vector<std::string> kSubagentTools = {
    "ask_user_question", "bash", "edit", "exit_plan_mode", "glob", "grep", "interrupt_agent", "job_kill", "job_list",
    "job_output", "list_agents", "memory", "read", "read_image", "send_message", "skill", "subagent",
    "subagent_fork", "todo_write", "web_search", "workflow", "write"};
const std::vector<std::string> kRootOnly = {"create_goal", "enter_plan_mode", "get_goal", "ralph", "set_policy",
                                            "update_goal"};

// The lists are compared for equality, so an unexpected tool fails the test just as a missing one
// does. A tool added to the harness must also be added to one of the two lists above.
TEST(HarnessBuild, RootAndSubagentRegistriesHoldTheirRows) {
  Rig rig;
  std::vector<std::string> root = rig.h->Root().Reg().Registered();
  std::vector<std::string> want = kSubagentTools;
  want.insert(want.end(), kRootOnly.begin(), kRootOnly.end());
  // The root's tools are the shared ones plus its own, and appending breaks the order that the
  // registry reports.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(root, want);

  rig.server.PushFor("kid", TextStream("ok"));
  auto run = rig.h->Manager().Subagent(quillo::base::Context::Background(), rig.h->Root(), "kid", "go", false);
  ASSERT_TRUE(run) << run.error().message();
  // A sub-agent can still be looked up by id after its run has ended, which lets the test inspect
  // its registry.
  auto child = rig.h->Manager().Find(run->id);
  EXPECT_EQ(child->Reg().Registered(), kSubagentTools);
  // The sub-agent's prompt names no ask_user_question guidance; its question tool refuses.
  auto asked = child->Reg().Execute(quillo::base::Context::Background(), "ask_user_question", "{}");
  // The tool stays registered for a child and refuses when called, so the child's model gets an
  // instruction on how to go on instead of an unknown tool.
  EXPECT_EQ(asked.err,
            "ask_user_question is only available to the agent talking directly with the human; as a subagent, "
            "proceed without asking and state assumptions in your result");

  EXPECT_TRUE(rig.h->VerifyAllToolsRegistered());
}

TEST(HarnessBuild, DisabledToolsLeaveEveryAgent) {
  BuildOptions o;
  o.disabled_tools = {"bash"};
  Rig rig(std::move(o));
  EXPECT_FALSE(rig.h->Root().Reg().Has("bash"));
  // The check takes disabled tools into account, so leaving bash out on purpose does not count as
  // a missing registration.
  EXPECT_TRUE(rig.h->VerifyAllToolsRegistered());
  rig.server.PushFor("kid", TextStream("ok"));
  auto run = rig.h->Manager().Subagent(quillo::base::Context::Background(), rig.h->Root(), "kid", "go", false);
  ASSERT_TRUE(run);
  EXPECT_FALSE(rig.h->Manager().Find(run->id)->Reg().Has("bash"));
}

TEST(HarnessBuild, StepLimitsAndDepthDefaults) {
  struct Case {
    int option;
    std::int64_t setting;
    int want;
  };
  // A positive option wins, then a positive setting, then the default of 100. So 12 with 7 gives
  // 12, 0 with 7 gives 7, and -1 with 0 falls through to 100.
  for (const Case& c : std::vector<Case>{{0, 0, 100}, {0, 7, 7}, {12, 7, 12}, {-1, 0, 100}}) {
    config::Settings s;
    s.max_steps = c.setting;
    Rig rig(BuildOptions{.settings = s, .max_steps = c.option, .depth_limit = -4});
    EXPECT_EQ(rig.h->Root().MaxSteps(), c.want) << c.option << " " << c.setting;
    // The negative depth limit of -4 is replaced by the default of 3.
    EXPECT_EQ(rig.h->Manager().DepthLimit(), 3);
  }
}

TEST(HarnessBuild, CacheKeyIsFreshHexAndOnlyReplacedByAKey) {
  Rig rig;
  std::string key = rig.h->CacheKey();
  // The prefix is followed by 32 lower-case hex digits. The last check of this test shows that a
  // second harness gets a different key.
  EXPECT_TRUE(RE2::FullMatch(key, "yuq-[0-9a-f]{32}")) << key;
  EXPECT_EQ(rig.h->Client()->CacheKey(), key);
  // An empty key is ignored, so a restore that has no key to offer keeps the current one.
  rig.h->SetCacheKey("");
  EXPECT_EQ(rig.h->CacheKey(), key);
  rig.h->SetCacheKey("yuq-restored");
  // A real key has to reach the client as well as the harness, since the client is what talks to
  // the model.
  EXPECT_EQ(rig.h->Client()->CacheKey(), "yuq-restored");
  Rig other;
  EXPECT_NE(other.h->CacheKey(), key);
}

TEST(HarnessBuild, ManagedEnvFollowsTheSwitchedClient) {
  Rig rig;
  const std::string ws = rig.h->Workspace();
  // The order is fixed: the checks here and in the next test pick entries by index, with the model
  // at 1 and 3.
  EXPECT_EQ(rig.h->ManagedEnv(), (std::vector<std::string>{"OZK_WORKSPACE=" + ws, "OZK_MODEL=m1",
                                                            "YUQ_WORKSPACE=" + ws, "YUQ_MODEL=m1"}));
  EXPECT_NE(rig.h->Root().SystemText().find("m1"), std::string::npos);

  // Switching must carry the harness's cache key over to the new client, and must rebuild the
  // root's system text so that the old model name is gone from it.
  rig.h->SwitchClient(testing::TestClient(rig.server, "m2"));
  EXPECT_EQ(rig.h->ManagedEnv()[3], "YUQ_MODEL=m2");
  EXPECT_EQ(rig.h->Root().Model(), "m2");
  EXPECT_EQ(rig.h->Client()->CacheKey(), rig.h->CacheKey());
  std::string sys = rig.h->Root().SystemText();
  EXPECT_NE(sys.find("m2"), std::string::npos);
  EXPECT_EQ(sys.find("m1"), std::string::npos);

  // A shell command of the root sees the new model.
  auto r = rig.Exec("bash", R"({"command":"echo $YUQ_MODEL:$OZK_WORKSPACE"})");
  // The shell tool adds an exit code footer to the output, and echo's own line break precedes it.
  EXPECT_EQ(r.text, "m2:" + ws + "\n\n[exit code: 0]");
}

TEST(HarnessBuild, NoClientLeavesTheModelEntriesEmpty) {
  tools::testing::TempDir ws;
  // Built directly because the rig would supply a client. Both model entries stay in the list with
  // an empty value, so the indexes do not shift.
  auto h = Harness::Build(BuildOptions{.workspace = ws.path(), .settings = config::Settings{}, .no_plugins = true});
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)->ManagedEnv()[1], "OZK_MODEL=");
  EXPECT_EQ((*h)->ManagedEnv()[3], "YUQ_MODEL=");
}

TEST(HarnessBuild, PolicySwitchSetsTheFilePolicyInMemory) {
  Rig rig;
  EXPECT_EQ(rig.h->Policy(), "off");
  // The parts come back in a fixed order whatever order they were given in, and the normalised
  // text is also what the settings hold.
  EXPECT_EQ(rig.h->SetPolicy("read-workspace|write-workspace"), "write-workspace|read-workspace");
  EXPECT_EQ(rig.h->Fs().Limits(), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(rig.h->Settings().policy, "write-workspace|read-workspace");
}

TEST(HarnessBuild, TodoChangesAreEventsOfTheRoot) {
  Rig rig;
  auto r = rig.Exec("todo_write", R"({"todos":[{"content":"a","status":"pending"}]})");
  ASSERT_EQ(r.err, "");
  // Resetting the root clears its list and reports that as a second event with the text "null".
  rig.h->Root().Reset();
  EXPECT_EQ(rig.EventsOf("todos"),
            (std::vector<std::string>{R"([{"content":"a","status":"pending"}])", "null"}));
}

// Only the exact choice to enter plan mode, after trimming, approves. The choice to execute
// directly and an empty answer decline without feedback, while other text declines and is passed
// on as feedback with its spaces intact.
TEST(PlanController, EnterPlanModeAnswers) {
  struct Case {
    std::string answer;
    bool approved;
    std::string feedback;
    bool plan_mode;
  };
  for (const Case& c : std::vector<Case>{{"直接执行", false, "", false},
                                         {"", false, "", false},
                                         {" 进入计划模式 ", true, "", true},
                                         {" later maybe", false, " later maybe", false}}) {
    Rig rig;
    auto host = std::make_shared<tools::testing::ScriptedHost>();
    // The answer is keyed by the id of the question that the controller asks.
    host->answers = tools::Answers{{"enter_plan_mode", quillo::base::Json(c.answer)}};
    rig.h->Root().SetHost(host);
    PlanCtl ctl(&rig.h->Root());
    auto d = ctl.RequestEnterPlanMode(quillo::base::Context::Background(), "big change");
    EXPECT_EQ(d.approved, c.approved) << c.answer;
    EXPECT_EQ(d.feedback, c.feedback) << c.answer;
    EXPECT_EQ(rig.h->Root().InPlanMode(), c.plan_mode) << c.answer;
    ASSERT_EQ(host->asked().size(), 1u);
    const tools::Question q = host->asked()[0][0];
    EXPECT_EQ(q.header, "计划模式");
    EXPECT_EQ(q.question, "模型请求进入计划模式，先只读调研再呈交实施计划供你审批。理由：\nbig change");
  }
  Rig rig;
  // With no host to ask, the request is declined with a reason instead of failing, and a host that
  // returns an error has its message quoted in that reason.
  rig.h->Root().SetHost(nullptr);
  PlanCtl ctl(&rig.h->Root());
  EXPECT_EQ(ctl.RequestEnterPlanMode(quillo::base::Context::Background(), "x").feedback,
            "no host available for approval");
  auto failing = std::make_shared<tools::testing::ScriptedHost>();
  failing->answers = quillo::base::Fail("nobody home");
  rig.h->Root().SetHost(failing);
  EXPECT_EQ(ctl.RequestEnterPlanMode(quillo::base::Context::Background(), "x").feedback,
            "no interactive user available (nobody home)");
}

TEST(PlanController, ApprovedPlanLeavesPlanMode) {
  Rig rig;
  auto host = std::make_shared<tools::testing::ScriptedHost>();
  host->plan = {.approved = true, .feedback = ""};
  rig.h->Root().SetHost(host);
  // The root has to be in plan mode first, or the check after the call would hold without the
  // approval doing anything.
  rig.h->Root().SetPlanMode(true);
  auto r = rig.Exec("exit_plan_mode", R"({"plan":"# Plan\n1. do"})");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(rig.h->Root().InPlanMode());
  EXPECT_EQ(host->plans(), (std::vector<std::string>{"# Plan\n1. do"}));
}

}  // namespace
}  // namespace harness::app

namespace harness::app {
namespace {

// Close lets a sub-agent's run end, but kills shell jobs rather than waiting for them: one
// that would run for ever holds it no longer than its limit.
TEST(HarnessClose, EndsBackgroundWorkThenRemovesTheArtifacts) {
  testing::Rig rig;
  // Set inside the reply handler just before it returns, so finding it true after the close shows
  // that the sub-agent's request was answered and not cut off.
  std::atomic<bool> answered{false};
  rig.server.PushFor("slow", [&](const testing::LlmRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    answered = true;
    return testing::TextStream("late");
  });
  ASSERT_EQ(rig.Exec("subagent", R"({"description":"slow","prompt":"p"})").err, "");
  // exec replaces the shell with tail under the same process id, so the printed pid is that of the
  // process that would never end by itself.
  auto job = rig.Exec("bash", R"({"command":"echo pid=$$; exec tail -f /dev/null","run_in_background":true})");
  ASSERT_EQ(job.err, "");
  pid_t pid = 0;
  // The job writes its output in its own time, so the test polls. Adding 4 skips "pid=", and atoi
  // yields 0 when no digits follow yet, which keeps the loop going.
  ASSERT_TRUE(quillo::testing::WaitFor([&] {
    std::string out = rig.Exec("job_output", R"({"job_id":"job_1"})").text;
    std::size_t at = out.find("pid=");
    if (at != std::string::npos) pid = static_cast<pid_t>(std::atoi(out.c_str() + at + 4));
    return pid > 0;
  }));
  std::string dir = rig.h->Artifacts().Dir();
  ASSERT_TRUE(std::filesystem::exists(dir));
  auto start = std::chrono::steady_clock::now();
  rig.h->Close();
  // The extra second allows for work around the limit itself; waiting for the endless job would go
  // far past it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, Harness::kCloseLimit + std::chrono::seconds(1));
  EXPECT_TRUE(answered);
  EXPECT_FALSE(rig.h->Manager().HasRunningDescendants(rig.h->Root()));
  EXPECT_NE(rig.Exec("job_list", "").text.find("killed"), std::string::npos) << rig.Exec("job_list", "").text;
  // Signal 0 delivers nothing and only asks whether the process can be signalled, so a non-zero
  // result is expected once it has ended.
  EXPECT_NE(::kill(pid, 0), 0) << "the job's process is gone";
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// A harness whose workspace is the user's home keeps what bash may not touch out of its reach:
// the library's home (settings, and the artifacts it saves for the model) and the desktop
// program's data folder; with the policy off the same commands write them.
TEST(HarnessSandbox, AHomeWorkspaceKeepsTheLibrarysAndTheDesktopsFolders) {
  tools::testing::OutsideDir home;  // not a temporary folder: Landlock keeps only such
  // Both folders must come out at their default places below this HOME, so YUQ_HOME and
  // XDG_CONFIG_HOME from the surrounding environment may not steer them elsewhere.
  tools::testing::ScopedEnv h("HOME", home.path().c_str()), y("YUQ_HOME", nullptr), x("XDG_CONFIG_HOME", nullptr);
  const std::string settings = home / ".yuq/settings.json", conns = home / ".config/quillo/connections.json";
  tools::testing::WriteText(settings, "{}");
  tools::testing::WriteText(conns, "[]");
  config::Settings s;
  s.policy = "write-workspace";
  Rig rig(BuildOptions{.workspace = home.path(), .settings = s});
  EXPECT_TRUE(rig.h->Artifacts().Dir().starts_with(home / ".yuq/artifacts/run-")) << rig.h->Artifacts().Dir();
  // Semicolons let each write be tried even when the one before it failed. The relative paths
  // start from the workspace, which is the home folder here.
  const std::string attack = tools::testing::BashArgs(
      "echo x > .yuq/settings.json; echo x > .config/quillo/connections.json; echo x > " + rig.h->Artifacts().Dir() +
      "/planted; mkdir -p proj && echo ok > proj/mine");
  rig.Exec("bash", attack);
  EXPECT_EQ(tools::testing::ReadText(settings), "{}");
  EXPECT_EQ(tools::testing::ReadText(conns), "[]");
  EXPECT_FALSE(std::filesystem::exists(rig.h->Artifacts().Dir() + "/planted"));
  // Running the same commands again on the same harness shows that the policy stopped them before,
  // and not a wrong path or a broken command.
  rig.h->SetPolicy("off");
  rig.Exec("bash", attack);
  EXPECT_EQ(tools::testing::ReadText(settings), "x\n");
  EXPECT_EQ(tools::testing::ReadText(conns), "x\n");
  EXPECT_EQ(tools::testing::ReadText(home / "proj/mine"), "ok\n");
  rig.h->Close();
}

}  // namespace
}  // namespace harness::app
