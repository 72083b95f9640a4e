/*
 * Runs a real agent against a scripted model server and checks what it sends, stores and reports.
 * Each test queues replies, calls Run, then compares the recorded requests, the agent's history
 * and the tool events. The tools are a real bash bound to a temporary workspace and a counting
 * echo, so a test can tell a call that ran from one that was only answered. Later tests cover
 * refusals, step limits, model errors, cancellation and the regrouping of tool results.
 */
#include "harness/agent/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "fixtures/llm_server.h"
#include "harness/tools/bash.h"
#include "harness/tools/testutil.h"

namespace harness::agent {
namespace {

using llm::Message;
using quillo::base::Context;
using quillo::testing::FixtureJson;
using quillo::testing::HangReply;
using quillo::testing::LlmReply;
using quillo::testing::LlmServer;
using quillo::testing::StreamReply;
namespace sse = quillo::testing::sse;

// Builds one streamed model reply that asks for several tools. Each row is id, tool name and JSON
// arguments; the row's position becomes the call index that keeps the calls apart in the stream.
// The "tool_calls" finish reason marks the reply as a request for tools rather than a final
// answer.
LlmReply Calls(const std::vector<std::array<std::string, 3>>& calls) {
  std::vector<std::string> events;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    events.push_back(sse::ToolCall(static_cast<int>(i), calls[i][0], calls[i][1], calls[i][2]));
  }
  events.push_back(sse::Finish("tool_calls"));
  events.push_back(sse::Done());
  return StreamReply(events);
}

// A host that refuses the tools named in `refuse` and records events.
class ScriptedHost : public tools::NoopHost {
 public:
  explicit ScriptedHost(std::set<std::string> refuse) : refuse_(std::move(refuse)) {}
  // The name is logged before the decision, so `asked` also lists refused tools. The text "not
  // now" is passed on to the model as feedback in the denied result.
  tools::ApproveDecision ApproveTool(const Context&, std::string_view tool, std::string_view) override {
    asked.emplace_back(tool);
    if (refuse_.contains(std::string(tool))) return {false, "not now"};
    return {true, ""};
  }
  // Kind and text are joined with "|" so a test can compare one string; an event without text ends
  // in the bar, as in "done|".
  void NotifyEvent(std::string_view kind, std::string_view text) override { events.emplace_back(std::string(kind) + "|" + std::string(text)); }
  std::vector<std::string> asked;
  std::vector<std::string> events;

 private:
  std::set<std::string> refuse_;
};

// Gives each test a fresh agent, tool registry, model server and temporary directories. The
// callbacks set in SetUp copy events into the fixture, where they add up over all runs of one
// test.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = llm::NewClient("", server_.BaseUrl(), "", "test-model");
    // The client's waits become no-ops, so a test does not spend real time on them.
    client_->SetSleeper([](std::chrono::milliseconds) {});
    reg_ = std::make_shared<tools::Registry>();
    reg_->RegisterCustom(llm::Tool{.name = "echo", .description = "Echo", .parameters = FixtureJson{{"type", "object"}}},
                         [this](const Context&, std::string_view args) -> quillo::base::Result<tools::Result> {
                           // The counter proves that a call was executed; a blocked call also
                           // yields a tool message, so the history alone would not show it.
                           ++runs_;
                           return tools::TextResult(std::string("echo:") + std::string(args));
                         });
    tools::RegisterBash(*reg_, tools::BashDeps{.workspace = ws_.path(),
                                               .fs = nullptr,
                                               .jobs = std::make_shared<tools::JobManager>(),
                                               .artifacts = std::make_shared<tools::Artifacts>(artifacts_.path()),
                                               .host = {},
                                               .env = {},
                                               .sandbox = std::nullopt,
                                               .protect = {}});
    agent_ = std::make_unique<Agent>(Agent::Options{.id = "agent_root", .label = "main", .client = client_,
                                                    .registry = reg_, .store = nullptr, .root = ws_.path(),
                                                    .system = "You are a test."});
    agent_->SetOnToolEvent([this](const ToolEvent& e) { tool_events_.push_back(e); });
    agent_->SetOnEvent([this](std::string_view k, std::string_view t) { events_.push_back(std::string(k) + "|" + std::string(t)); });
  }

  tools::testing::TempDir ws_, artifacts_;
  LlmServer server_;
  std::shared_ptr<llm::Client> client_;
  std::shared_ptr<tools::Registry> reg_;
  std::unique_ptr<Agent> agent_;
  std::atomic<int> runs_{0};
  std::vector<ToolEvent> tool_events_;
  std::vector<std::string> events_;
};

TEST_F(AgentTest, TwoToolCallsThenAnswer) {
  // The second call has an empty id on purpose, to exercise the id that the agent makes up for its
  // events.
  server_.Push(Calls({{{"c1", "bash", R"({"command":"printf one > made.txt; cat made.txt"})"}}, {{"", "echo", "{\"b\":2}"}}}));
  server_.Push(quillo::testing::TextStream("all done"));
  // A notice queued before Run is sent after the user's message, as the third entry of the first
  // request.
  agent_->EnqueueNotice("queued while idle");
  auto r = agent_->Run(Context::Background(), "do it");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "all done");
  EXPECT_EQ(runs_, 1);
  EXPECT_EQ(tools::testing::ReadText(ws_ / "made.txt"), "one");  // bash ran in the workspace

  auto reqs = server_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  const auto& first = reqs[0].json["messages"];
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0]["content"], "You are a test.");
  EXPECT_EQ(first[1]["content"], "do it");
  EXPECT_EQ(first[2]["content"], "[system notice] queued while idle");
  EXPECT_EQ(reqs[0].json["tools"].size(), 2u);
  const auto& second = reqs[1].json["messages"];
  // The three earlier messages, the assistant's tool request and two results make six, so the
  // results sit at 4 and 5.
  ASSERT_EQ(second.size(), 6u);
  EXPECT_EQ(second[4]["content"], "one\n[exit code: 0]");
  EXPECT_EQ(second[4]["tool_call_id"], "c1");
  EXPECT_EQ(second[5]["content"], "echo:{\"b\":2}");
  EXPECT_FALSE(second[5].contains("tool_call_id"));  // the model gave no id; the stored result keeps it empty

  // Each of the two calls reports a running and a finished event, in call order: 0 and 1 belong to
  // bash, 2 and 3 to echo.
  ASSERT_EQ(tool_events_.size(), 4u);
  EXPECT_EQ(tool_events_[0].status, ToolStatus::kRunning);
  EXPECT_EQ(tool_events_[1].status, ToolStatus::kDone);
  EXPECT_TRUE(tool_events_[2].call_id.starts_with("call_gen_"));
  // Both events of one call must share the generated id, or a listener could not match the end to
  // its start.
  EXPECT_EQ(tool_events_[2].call_id, tool_events_[3].call_id);
  EXPECT_EQ(tool_events_[3].agent_id, "agent_root");
  EXPECT_EQ(events_.front(), R"(tool|bash {"command":"printf one > made.txt; cat made.txt"})");
  EXPECT_EQ(events_.back(), "done|");
  EXPECT_FALSE(agent_->IsRunning());
  EXPECT_EQ(agent_->ToolStats().first, 2);
}

TEST_F(AgentTest, ApproveEachRefusalAndPlanMode) {
  auto host = std::make_shared<ScriptedHost>(std::set<std::string>{"bash"});
  agent_->SetHost(host);
  agent_->SetApproveMode(true);
  server_.Push(Calls({{{"c1", "bash", R"({"command":"touch refused.txt"})"}}, {{"c2", "echo", "{}"}}}));
  server_.Push(quillo::testing::TextStream("ok"));
  auto r = agent_->Run(Context::Background(), "review me");
  ASSERT_TRUE(r) << r.error().message();
  // The refusal of bash does not end the turn: echo is still put to the host and runs.
  EXPECT_EQ(host->asked, (std::vector<std::string>{"bash", "echo"}));
  EXPECT_EQ(runs_, 1);
  EXPECT_FALSE(std::filesystem::exists(ws_ / "refused.txt"));
  auto msgs = server_.ChatRequests()[1].json["messages"];
  // A refused call still gets a tool result, at index 3 after the system, user and assistant
  // messages. It carries the host's feedback so the model can try another way.
  EXPECT_EQ(msgs[3]["content"], "[denied] 用户在审批模式下拒绝了本次工具调用，反馈: not now；请换一种方式继续，或向用户说明并询问");
  EXPECT_EQ(msgs[4]["content"], "echo:{}");
  EXPECT_EQ(tool_events_[1].status, ToolStatus::kDenied);
  EXPECT_NE(std::find(host->events.begin(), host->events.end(), "done|"), host->events.end());

  // Approval is switched off so that only plan mode can block the next calls.
  agent_->SetApproveMode(false);
  agent_->SetPlanMode(true);
  // "write" is not registered here, yet it gets the plan mode refusal.
  server_.Push(Calls({{{"p1", "bash", R"({"command":"touch planned.txt"})"}}, {{"p2", "write", "{}"}}, {{"p3", "echo", "{}"}}}));
  server_.Push(quillo::testing::TextStream("planned"));
  r = agent_->Run(Context::Background(), "plan it");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(runs_, 2);  // only echo ran
  EXPECT_FALSE(std::filesystem::exists(ws_ / "planned.txt"));
  // Each run made two requests, so index 3 is the second request of the second run. Its last three
  // messages answer bash, write and echo in that order.
  msgs = server_.ChatRequests()[3].json["messages"];
  std::string blocked = "[plan mode] 计划模式下禁止执行改动类工具（bash）。请继续用只读工具（read/grep/glob 等）调研，并用 exit_plan_mode 呈交完整计划供用户审批";
  EXPECT_EQ(msgs[msgs.size() - 3]["content"], blocked);
  EXPECT_TRUE(msgs[msgs.size() - 2]["content"].get<std::string>().find("（write）") != std::string::npos);
  EXPECT_EQ(msgs[msgs.size() - 1]["content"], "echo:{}");
}

TEST_F(AgentTest, StepLimitLengthNoticeAndModelErrors) {
  // With a limit of one step, the single tool call uses it up and no request is left for an
  // answer. The tool result stays in the history, unlike the rollback after a model error below.
  agent_->SetMaxSteps(1);
  server_.Push(Calls({{{"c1", "echo", "{}"}}}));
  auto r = agent_->Run(Context::Background(), "loop");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "reached max tool steps (1), aborting");
  EXPECT_EQ(agent_->History().back().role, "tool");

  agent_->SetMaxSteps(100);
  // A finish reason of "length" makes the agent add a notice and ask again within the same Run.
  // The returned text is the second reply alone, not both joined.
  server_.Push(quillo::testing::TextStream("cut off mid", "length"));
  server_.Push(quillo::testing::TextStream("complete"));
  r = agent_->Run(Context::Background(), "long answer");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "complete");
  EXPECT_TRUE(server_.ChatRequests().back().LastMessage().starts_with("[system notice] your previous reply was truncated"));

  std::size_t before = agent_->History().size();
  server_.Push(quillo::testing::JsonReply(500, FixtureJson{{"error", "boom"}}));
  r = agent_->Run(Context::Background(), "fails");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("llm: api error 500: ")) << r.error().message();
  EXPECT_EQ(agent_->History().size(), before);  // the unanswered user message is taken back
}

TEST_F(AgentTest, ImageRefusalDegradesAndRetries) {
  // The wording of this 400 matters: it says that images are not supported, and the agent answers
  // by sending the request again without them.
  server_.Push(quillo::testing::JsonReply(400, FixtureJson{{"error", {{"message", "This model does not support image input"}}}}));
  server_.Push(quillo::testing::TextStream("described"));
  auto r = agent_->RunWithImages(Context::Background(), "what is this", {tools::Image{"image/png", "iVBORw0KGgo="}});
  ASSERT_TRUE(r) << r.error().message();
  auto reqs = server_.ChatRequests();
  ASSERT_EQ(reqs.size(), 2u);
  auto first = reqs[0].json["messages"][1]["content"];
  ASSERT_TRUE(first.is_array());
  EXPECT_EQ(first[1]["image_url"]["url"], "data:image/png;base64,iVBORw0KGgo=");
  auto second = reqs[1].json["messages"][1]["content"];
  // The image part is replaced, not removed, so the content still has two parts and the model
  // learns that something was left out.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0]["text"], "what is this");
  EXPECT_EQ(second[1]["text"], "[image omitted: this model endpoint rejected image input]");
}

TEST_F(AgentTest, CancellationRollsBackAndBusyRefusal) {
  // The reply sends one piece of text and then stays open, so the run lasts until it is
  // interrupted.
  server_.Push(HangReply({sse::Content("thinking")}));
  std::size_t before = agent_->History().size();
  std::atomic<bool> started{false};
  // The first streamed text is the signal that the run is under way; before it, the second Run
  // might start first and not be refused.
  agent_->SetStreamHooks([&](std::string_view) { started = true; }, nullptr);
  std::thread stopper([&] {
    // Waits at most 300 times 10 ms, about three seconds, so a stream that never starts cannot
    // block this loop for good.
    for (int i = 0; i < 300 && !started; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A second Run is refused at once rather than queued, and the server's single recorded request
    // confirms that it sent nothing.
    auto busy = agent_->Run(Context::Background(), "second");
    EXPECT_FALSE(busy);
    if (!busy) {
      EXPECT_EQ(busy.error().message(), "agent is already running");
    }
    // Called from this second thread because the first is still inside Run.
    agent_->Interrupt();
  });
  auto r = agent_->Run(Context::Background(), "will be cancelled");
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(quillo::base::kCanceled)) << r.error().message();
  // Both the user message and the partial reply "thinking" are gone from the history.
  EXPECT_EQ(agent_->History().size(), before);
  EXPECT_EQ(server_.ChatRequests().size(), 1u);
  EXPECT_FALSE(agent_->IsRunning());
}

TEST(ToolStatusTest, EventsCarryTheStatusAsText) {
  EXPECT_EQ(ToolStatusText(ToolStatus::kRunning), "running");
  EXPECT_EQ(ToolStatusText(ToolStatus::kDone), "done");
  EXPECT_EQ(ToolStatusText(ToolStatus::kError), "error");
  EXPECT_EQ(ToolStatusText(ToolStatus::kDenied), "denied");
}

TEST(CanonicalizeTest, RegroupsResults) {
  auto call = [](std::string id, std::string name) {
    return llm::ToolCall{.id = std::move(id), .type = "function", .function = {std::move(name), "{}"}};
  };
  auto tool = [](std::string id, std::string text) { return Message{.role = "tool", .content = std::move(text), .tool_call_id = std::move(id)}; };
  Message a{.role = "assistant", .tool_calls = {call("A", "read"), call("B", "glob"), call("C", "grep")}};
  Message image{.role = "user", .content_parts = {llm::TextPart("[tool result: read] x")}};
  // The assistant asks for A, B and C. The results for A and B are kept, the second A and the
  // unknown Z are dropped, and C gets a placeholder. The image message between the results moves
  // behind them, so the results directly follow their request. X and Q stand outside such a group
  // and pass through unchanged.
  std::vector<Message> in = {Message{.role = "system", .content = "s"}, tool("X", "stray before"), a,
                             tool("A", "ra"), image, tool("B", "rb"), tool("A", "dup"), tool("Z", "orphan"),
                             Message{.role = "assistant", .content = "next"}, tool("Q", "after plain answer")};
  auto out = CanonicalizeToolResults(in);
  std::vector<std::string> got;
  // Messages without plain text are shown through String(), which gives forms such as "<user
  // parts=1>".
  for (const auto& m : out) got.push_back(m.role + ":" + (m.content.empty() ? m.String() : m.content));
  EXPECT_EQ(got, (std::vector<std::string>{"system:s", "tool:stray before", "assistant:<assistant parts=0>", "tool:ra",
                                           "tool:rb", "tool:(tool result omitted)", "user:<user parts=1>",
                                           "assistant:next", "tool:after plain answer"}));
  // The placeholder takes its name and id from the unanswered call, here "grep" and "C".
  EXPECT_EQ(out[5].name, "grep");
  EXPECT_EQ(out[5].tool_call_id, "C");
}

TEST_F(AgentTest, HistoryOperations) {
  // With no messages to restore, the given system text is not applied either.
  agent_->RestoreFull({}, "ignored");
  EXPECT_EQ(agent_->SystemText(), "You are a test.");
  // The saved system message gives way to the agent's current one; only the rest of the
  // conversation is taken over.
  agent_->Restore({Message{.role = "system", .content = "old"}, Message{.role = "user", .content = "hi"}});
  auto h = agent_->History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].content, "You are a test.");
  agent_->EnqueueNotice("kept");
  bool todos_cleared = false;
  agent_->SetTodoReset([&] { todos_cleared = true; });
  agent_->Reset();
  EXPECT_EQ(agent_->History().size(), 1u);
  EXPECT_TRUE(todos_cleared);
  EXPECT_EQ(agent_->RunAndWaitBackground(std::chrono::milliseconds(0)), std::vector<std::string>{"kept"});
  agent_->SetSystemText("line one\n\nYou are a coding agent powered by the old model.\n");
  agent_->UpdateModelIdentity("new-model");
  // Only the model name in the identity line changes; the text before it and the final newline
  // stay.
  EXPECT_EQ(agent_->History()[0].content, "line one\n\nYou are a coding agent powered by the new-model model.\n");
  EXPECT_FALSE(agent_->HasPausedCalls());
}

}  // namespace
}  // namespace harness::agent
