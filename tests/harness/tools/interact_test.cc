#include "harness/tools/interact.h"

#include <gtest/gtest.h>

#include <map>

#include "harness/tools/sandbox.h"
#include "harness/tools/scripted_host.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace qb = quillo::base;
using testing::Call;
using testing::ScriptedHost;

// Plays the user's side of plan mode. The test sets the mode and the two decisions, and reads back
// the reasons and plans that reached it. It implements both interfaces, which is what lets
// enter_plan_mode work with it.
class Controller : public PlanController, public PlanModeEnterer {
 public:
  bool in_plan = false;
  ApproveDecision enter{false, ""};
  ApproveDecision submit{false, ""};
  std::vector<std::string> reasons, plans;
  bool InPlanMode() override { return in_plan; }
  ApproveDecision SubmitPlan(const qb::Context&, std::string_view plan) override {
    plans.emplace_back(plan);
    return submit;
  }
  ApproveDecision RequestEnterPlanMode(const qb::Context&, std::string_view reason) override {
    reasons.emplace_back(reason);
    return enter;
  }
};

// Implements plan control without PlanModeEnterer, to stand for a host that cannot switch into
// plan mode in the middle of a session.
class PlainController : public PlanController {
 public:
  bool InPlanMode() override { return false; }
  ApproveDecision SubmitPlan(const qb::Context&, std::string_view) override { return {}; }
};

TEST(PlanToolsTest, EnterPlanMode) {
  auto c = std::make_shared<Controller>();
  Registry reg;
  RegisterEnterPlanMode(reg, c);
  // A reason made of spaces counts as missing. It must not reach the controller either: the list
  // checked below holds only "big change".
  EXPECT_EQ(Call(reg, "enter_plan_mode", R"({"reason":"  "})").text,
            "error: reason is required: one or two sentences on why this task warrants a plan first");
  c->enter = {true, ""};
  EXPECT_TRUE(Call(reg, "enter_plan_mode", R"({"reason":"big change"})").text.starts_with("The user approved entering plan mode."));
  EXPECT_EQ(c->reasons, std::vector<std::string>{"big change"});
  // Blank feedback is treated like none and replaced by "no reason given".
  c->enter = {false, " "};
  EXPECT_EQ(Call(reg, "enter_plan_mode", R"({"reason":"r"})").text,
            "The user declined plan mode. Feedback: no reason given\n\nContinue executing the task directly.");
  c->enter = {false, "just do it"};
  EXPECT_EQ(Call(reg, "enter_plan_mode", R"({"reason":"r"})").text,
            "The user declined plan mode. Feedback: just do it\n\nContinue executing the task directly.");
  // The controller is still set to decline, so the reply shows that the current mode is looked at
  // before its decision counts.
  c->in_plan = true;
  EXPECT_EQ(Call(reg, "enter_plan_mode", R"({"reason":"r"})").text,
            "Already in plan mode. Investigate with read-only tools and present your plan with exit_plan_mode.");

  // Registration succeeds even for a controller that lacks the second interface; the limit is
  // reported only when the tool is called.
  Registry plain;
  RegisterEnterPlanMode(plain, std::make_shared<PlainController>());
  EXPECT_EQ(Call(plain, "enter_plan_mode", R"({"reason":"r"})").text,
            "This host does not support switching into plan mode mid-session; continue executing directly.");
}

TEST(PlanToolsTest, ExitPlanMode) {
  auto c = std::make_shared<Controller>();
  auto host = std::make_shared<ScriptedHost>();
  Registry reg;
  RegisterExitPlanMode(reg, c, host);
  struct Case {
    std::string args;
    std::string want;
  };
  // All three run outside plan mode, yet the first two get errors about the plan text, so the
  // arguments are checked before the mode. In the second the heading comes on a later line, which
  // is not enough.
  std::vector<Case> refusals = {
      {R"({"plan":" "})", "error: plan is required (the COMPLETE plan as markdown, starting with a # heading)"},
      {R"({"plan":"Plan\n# later"})", "error: the plan must be markdown starting with a # heading that names it"},
      {R"({"plan":"# Plan"})", "error: not in plan mode; exit_plan_mode is only usable in plan mode"},
  };
  for (const Case& r : refusals) EXPECT_EQ(Call(reg, "exit_plan_mode", r.args).text, r.want) << r.args;
  c->in_plan = true;
  c->submit = {false, ""};
  // Blank space before the heading is allowed, and a refusal without feedback is filled with a
  // standard sentence.
  EXPECT_EQ(Call(reg, "exit_plan_mode", R"({"plan":"  \n# Plan\n1. do"})").text,
            "The plan was NOT approved. The user's feedback:\n\nThe user kept planning without written feedback. Ask "
            "what to adjust or revise the plan.\n\nRevise the plan and present it again with exit_plan_mode.");
  EXPECT_EQ(c->plans.back(), "  \n# Plan\n1. do") << "the plan goes on as given";
  c->submit = {false, "add tests"};
  EXPECT_TRUE(Call(reg, "exit_plan_mode", R"({"plan":"# P"})").text.find("feedback:\n\nadd tests\n\n") != std::string::npos);
  c->submit = {true, ""};
  EXPECT_EQ(Call(reg, "exit_plan_mode", R"({"plan":"# P"})").text,
            "The user approved the plan. You are now out of plan mode — carry out the plan from your next step.");

  // The controller is in plan mode and would approve, so the missing host alone causes this error.
  Registry hostless;
  RegisterExitPlanMode(hostless, c, nullptr);
  EXPECT_EQ(Call(hostless, "exit_plan_mode", R"({"plan":"# P"})").text, "error: no host available to review the plan");
}

TEST(SetPolicyTest, AnswersMapToPresets) {
  auto host = std::make_shared<ScriptedHost>();
  std::vector<std::string> applied;
  Registry reg;
  // The host is passed as a function, not as a pointer, and the chosen preset is handed to the
  // second callback, which records it here.
  RegisterSetPolicy(reg, [host] { return host; }, [&](const std::string& p) { applied.push_back(p); });
  struct Case {
    qb::Json answer;
    std::string want;
    std::string applied;
  };
  const std::string kept =
      "The user kept the current policy — the request was declined. Continue working under the existing policy; do "
      "not try other ways around it.";
  // A preset is applied only when the answer is one of the offered labels, given as plain text or
  // inside an array. The keep label, empty text, an empty array and a number all count as
  // declining. Any other text also declines, but is trimmed and passed on as feedback.
  std::vector<Case> cases = {
      {"完全访问（off）", "The user selected `off` for this session (effective immediately, this session only).", "off"},
      {qb::Json::array({"工作区访问（write-workspace）"}),
       "The user selected `write-workspace` for this session (effective immediately, this session only).",
       "write-workspace"},
      {"保持当前 policy", kept, ""},
      {"", kept, ""},
      {qb::Json::array(), kept, ""},
      {42, kept, ""},
      {"  please ask me later  ",
       "The user did not pick a policy — the request was declined. User feedback: please ask me later", ""},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so a preset left from the previous one cannot pass for this one's.
    applied.clear();
    // Answers are looked up by question id, so the key has to match the id checked below.
    host->answers = Answers{{"set_policy", c.answer}};
    EXPECT_EQ(Call(reg, "set_policy", R"({"reason":"need to write /opt"})").text, c.want) << c.answer.dump();
    EXPECT_EQ(applied.empty() ? "" : applied[0], c.applied) << c.answer.dump();
  }
  // Takes the first question of the latest request. Every case above sent the same reason, so the
  // text does not depend on which one came last.
  const Question q = host->asked().back()[0];
  EXPECT_EQ(q.id, "set_policy");
  EXPECT_EQ(q.header, "策略变更");
  EXPECT_EQ(q.question, "模型请求变更本会话的 policy 规则，请选择要采用的规则（仅本会话生效，重启后恢复原配置）。\n模型理由：need to write /opt");
  ASSERT_EQ(q.options.size(), 3u);
  EXPECT_EQ(q.options[0].label, "保持当前 policy");
  EXPECT_EQ(q.options[0].description, "维持当前 policy 不变（默认）");
  EXPECT_EQ(q.options[1].label, "工作区访问（write-workspace）");
  // The preset promises no more than the sandbox found here enforces.
  const std::map<SandboxKind, std::string> described = {
      {SandboxKind::kBubblewrap, "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）"},
      {SandboxKind::kLandlock,
       "文件工具与 bash 沙箱限制在工作区内（写前须先 read；读边界沿用当前）；本机沙箱（Landlock）不能阻止 bash 写工作区内的 "
       ".yuq 文件夹"},
      {SandboxKind::kNone, "文件工具限制在工作区内（写前须先 read；读边界沿用当前）；本机内核不提供沙箱，bash 不受限制"}};
  // The expected text depends on the machine running the test. A sandbox kind without an entry in
  // the map makes at() throw, so a new kind needs its own text here.
  EXPECT_EQ(q.options[1].description, described.at(BestSandbox())) << SandboxName(BestSandbox());
  EXPECT_EQ(q.options[2].label, "完全访问（off）");
  EXPECT_FALSE(q.multi_select);

  host->answers = qb::Fail("window closed");
  EXPECT_EQ(Call(reg, "set_policy", R"({"reason":"r"})").text, "error: the user could not answer: window closed");
  EXPECT_EQ(Call(reg, "set_policy", R"({"reason":""})").text,
            "error: reason is required: one sentence for the user explaining why this session needs a policy change");
  Registry hostless;
  // The function returns null, as in a session without a user.
  RegisterSetPolicy(hostless, [] { return std::shared_ptr<Host>(); }, [](const std::string&) {});
  EXPECT_EQ(Call(hostless, "set_policy", R"({"reason":"r"})").text,
            "error: no interactive user is available in this session; the policy cannot be changed");
}

TEST(AskUserTest, QuestionsAreCheckedCutAndAnswered) {
  auto host = std::make_shared<ScriptedHost>();
  Registry reg;
  RegisterAskUser(reg, [host] { return host; });
  // The ids match none of the questions sent, so the reply shows the host's answers being passed
  // through as they are, with keys in sorted order.
  host->answers = Answers{{"b", "two"}, {"a", qb::Json::array({"x", "y"})}};
  qb::Json qs = qb::Json::array();
  // Five questions with six options each, one and two more than are kept. The excess is cut off
  // without an error, leaving four questions with four options.
  for (int i = 0; i < 5; ++i) {
    qb::Json q = {{"id", "q" + std::to_string(i)}, {"question", "?"}, {"options", qb::Json::array()}};
    for (int k = 0; k < 6; ++k) q["options"].push_back({{"label", "o" + std::to_string(k)}});
    qs.push_back(q);
  }
  std::string args = qb::JsonCompact(qb::Json{{"questions", qs}});
  EXPECT_EQ(Call(reg, "ask_user_question", args).text, R"({"a":["x","y"],"b":"two"})");
  ASSERT_EQ(host->asked().back().size(), 4u);
  EXPECT_EQ(host->asked().back()[3].options.size(), 4u);

  struct Case {
    std::string args;
    std::string want;
  };
  // The number in the message counts from 0, so "question 1" is the second entry, whose blank id
  // counts as missing. An empty want marks the case where only the start of the message is
  // compared.
  std::vector<Case> cases = {
      {"{}", "error: questions array is required"},
      {R"({"questions":[]})", "error: questions array is required"},
      {R"({"questions":[{"id":"a","question":"?"},{"id":" ","question":"?"}]})",
       "error: question 1: id and question are both required"},
      {R"({"questions":[{"id":"a","question":"?","multi_select":"yes"}]})", ""},
  };
  for (const Case& c : cases) {
    std::string got = Call(reg, "ask_user_question", c.args).text;
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("error: invalid arguments ")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.args;
    }
  }
  host->answers = qb::Fail("gone");
  EXPECT_EQ(Call(reg, "ask_user_question", R"({"questions":[{"id":"a","question":"?"}]})").text,
            "error: the user could not answer: gone");

  Registry hostless;
  RegisterAskUser(hostless, [] { return std::shared_ptr<Host>(); });
  EXPECT_EQ(Call(hostless, "ask_user_question", R"({"questions":[{"id":"a","question":"?"}]})").text,
            "error: no interactive user is available in this session; proceed without asking and state assumptions");
  // The version for subagents answers before reading its arguments, so even text that is not JSON
  // gets the same explanation.
  Registry sub;
  RegisterAskUserDenied(sub);
  EXPECT_EQ(Call(sub, "ask_user_question", "not even json").text,
            "error: ask_user_question is only available to the agent talking directly with the human; as a subagent, "
            "proceed without asking and state assumptions in your result");
}

TEST(TodoWriteTest, ReplacesTheWholeList) {
  std::vector<std::string> changes;
  // Stores each accepted list as JSON at the moment of the change, so later updates cannot alter
  // what was recorded.
  auto todos = std::make_shared<TodoState>([&](const std::vector<Todo>& items) { changes.push_back(TodosJson(items)); });
  Registry reg;
  RegisterTodoWrite(reg, todos);
  struct Case {
    std::string args;
    std::string want;
  };
  // Each call replaces the list, and the refused ones in the middle must leave it untouched.
  // Content has to be unique even when the status differs, and an empty list is a valid way to
  // clear it.
  std::vector<Case> cases = {
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"b","status":"in_progress"}]})",
       "todo list updated (2 items)"},
      {R"({"todos":[{"content":"a","status":"pending"},{"content":"a","status":"completed"}]})",
       "error: duplicate todo content \"a\""},
      {R"({"todos":[{"content":"a","status":"done"}]})", "error: invalid status \"done\" (use pending|in_progress|completed)"},
      {R"({"todos":[{"content":"  ","status":"pending"}]})", "error: todo content must not be empty"},
      {R"({"todos":[{"content":"only","status":"completed"}]})", "todo list updated (1 item)"},
      {R"({"todos":[]})", "todo list updated (0 items)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "todo_write", c.args).text, c.want) << c.args;
  // Six calls leave three records: the three refused lists did not trigger the callback.
  EXPECT_EQ(changes, (std::vector<std::string>{R"([{"content":"a","status":"pending"},{"content":"b","status":"in_progress"}])",
                                               R"([{"content":"only","status":"completed"}])", "[]"}));
  EXPECT_TRUE(todos->Items().empty());
}

}  // namespace
}  // namespace harness::tools
