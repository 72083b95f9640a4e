/*
 * Runs a conversation turn as a loop: queued notices join the history, the model gets a request
 * built from it, its reply is stored, and tool calls add their results before the model is asked
 * again. The public run methods and Resume all go through RunMessage, which claims the single
 * running slot and hands over to TurnLoop; HandleCall then defers, refuses or runs each tool call.
 * The loop ends with a plain answer, a pause, an error or the step limit. Shared state is copied
 * out or changed under short locks, so Interrupt and the setters work while a turn runs.
 */
#include "harness/agent/agent.h"

#include <re2/re2.h>

#include "base/format.h"

namespace harness::agent {

using llm::Message;
using llm::ToolCall;
using quillo::base::Context;
using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Result;

const Error kTurnPaused("turn paused");

namespace {

std::atomic<std::uint64_t> generated_ids{0};

constexpr std::string_view kTruncatedWithContent =
    "your previous reply was truncated by the output token limit mid-sentence. Produce a concise, complete final "
    "answer now";
constexpr std::string_view kTruncatedEmpty =
    "your previous reply was truncated by the output token limit before any tool call or final answer was produced. "
    "Re-issue the intended tool call now, with much shorter reasoning";
// The result of a call the model asked for in a turn that was stopped before it started.
constexpr std::string_view kNotRun = "[cancelled] the user stopped the turn before this tool call ran";
constexpr std::string_view kJobsUnread =
    "some background jobs finished but their output was never read; collect any still-relevant results with "
    "job_output now, or ignore them if they no longer matter";

// Built on first use and never freed, so no destructor at exit can pull it away from a late match.
const RE2& ImageRejection() {
  static const RE2* re = new RE2("(?i)image|multimodal|vision|\xE5\xA4\x9A\xE6\xA8\xA1\xE6\x80\x81|\xE5\x9B\xBE\xE7\x89\x87");
  return *re;
}

std::string PausedText(const PausedTurn& p) {
  std::string text = "turn paused awaiting ";
  for (std::size_t i = 0; i < p.calls.size(); ++i) {
    if (i > 0) text += ", ";
    text += p.calls[i].kind + ":" + p.calls[i].name;
  }
  return text;
}

}  // namespace

// The Chinese text says that the user refused this call, adds the feedback if there is any, and
// asks the model to go on another way or explain and ask.
std::string DenialText(std::string_view feedback) {
  std::string text = "[denied] 用户在审批模式下拒绝了本次工具调用";
  if (!feedback.empty()) {
    text += "，反馈: ";
    text += feedback;
  }
  text += "；请换一种方式继续，或向用户说明并询问";
  return text;
}

// A missing registry is replaced by an empty one, so Reg and the tool loop can use reg_ without a
// null check. system_ is copied into the first history message, not moved, because SystemText
// still reads it.
Agent::Agent(Options opts)
    : id_(std::move(opts.id)),
      label_(std::move(opts.label)),
      reg_(opts.registry ? std::move(opts.registry) : std::make_shared<tools::Registry>()),
      st_(std::move(opts.store)),
      root_(std::move(opts.root)),
      client_(std::move(opts.client)),
      system_(std::move(opts.system)) {
  history_.push_back(Message{.role = "system", .content = system_});
}

// Passing no human value leaves human_turn_ as an earlier turn set it. A plain string can't carry
// a pause, so the pause becomes an error, while paused_steps_ stays stored for Resume.
Result<std::string> Agent::Run(const Context& ctx, std::string text) {
  auto r = RunMessage(ctx, Message{.role = "user", .content = std::move(text)}, std::nullopt, nullptr);
  if (!r) return Fail(r.error());
  if (r->paused) return Fail(Error::Wrapping(PausedText(*r->paused), kTurnPaused));
  return std::move(r->text);
}

Result<std::string> Agent::RunAs(const Context& ctx, std::string text, bool human) {
  auto r = RunMessage(ctx, Message{.role = "user", .content = std::move(text)}, human, nullptr);
  if (!r) return Fail(r.error());
  if (r->paused) return Fail(Error::Wrapping(PausedText(*r->paused), kTurnPaused));
  return std::move(r->text);
}

Result<std::string> Agent::RunWithImages(const Context& ctx, std::string text, const std::vector<tools::Image>& images) {
  if (images.empty()) return Run(ctx, std::move(text));
  Message m{.role = "user"};
  m.content_parts.push_back(llm::TextPart(std::move(text)));
  for (const auto& img : images) m.content_parts.push_back(llm::ImagePart(img.mime, img.b64));
  auto r = RunMessage(ctx, std::move(m), std::nullopt, nullptr);
  if (!r) return Fail(r.error());
  if (r->paused) return Fail(Error::Wrapping(PausedText(*r->paused), kTurnPaused));
  return std::move(r->text);
}

Result<TurnResult> Agent::RunTurn(const Context& ctx, std::string text, bool human) {
  return RunMessage(ctx, Message{.role = "user", .content = std::move(text)}, human, nullptr);
}

Result<TurnResult> Agent::RunTurnParts(const Context& ctx, std::vector<llm::Part> parts, bool human) {
  return RunMessage(ctx, Message{.role = "user", .content_parts = std::move(parts)}, human, nullptr);
}

// With no message, nothing joins the history up front and a failure has no user message to roll
// back. The pointer is set even for an empty list, so ApplyResume runs in either case.
Result<TurnResult> Agent::Resume(const Context& ctx, const std::vector<ResumeInput>& inputs) {
  return RunMessage(ctx, std::nullopt, std::nullopt, &inputs);
}

// The context is copied out and cancelled after the lock is released, so whatever the cancellation
// sets off may take mu_.
void Agent::Interrupt() {
  std::optional<Context> turn;
  {
    quillo::base::MutexLock lock(&mu_);
    turn = turn_ctx_;
  }
  if (turn) turn->Cancel();
}

Result<TurnResult> Agent::RunMessage(const Context& ctx, std::optional<Message> msg, std::optional<bool> human,
                                     const std::vector<ResumeInput>* resume) {
  Context turn = ctx.WithCancel();
  int steps = 0;
  {
    quillo::base::MutexLock lock(&mu_);
    // Test and set share one lock, so of two callers at once one is refused, before it has touched
    // the history or the flags.
    if (running_) return Fail("agent is already running");
    running_ = true;
    if (msg && human) human_turn_ = *human;
    // A resumed turn goes on with its old count: paused after 7 steps of 100, it has 93 left.
    steps = paused_steps_;
    paused_steps_ = 0;
    turn_ctx_ = turn;
    if (msg) history_.push_back(*msg);
  }
  auto result = TurnLoop(turn, msg, resume, steps);
  // Cancelled after success too, and before running_ is cleared, so work bound to this context is
  // told to stop before another turn can start.
  turn.Cancel();
  {
    quillo::base::MutexLock lock(&mu_);
    running_ = false;
    turn_ctx_.reset();
  }
  // Raised after success, pause and failure alike, once the slot is free, so a listener may start
  // the next turn.
  Emit("done", "");
  return result;
}

Result<TurnResult> Agent::TurnLoop(const Context& turn, const std::optional<Message>& msg,
                                   const std::vector<ResumeInput>* resume, int& steps) {
  if (resume != nullptr) {
    if (auto st = ApplyResume(turn, *resume); !st) return Fail(st.error());
  }
  const llm::StreamHooks hooks{.content = on_content_, .reasoning = on_reason_, .tool_args = on_tool_args_};
  while (steps < MaxSteps()) {
    // Drained before each request, so a notice queued while a tool ran reaches the model at the
    // next step.
    for (auto& notice : DrainNotices()) {
      quillo::base::MutexLock lock(&mu_);
      history_.push_back(Message{.role = "user", .content = std::string(kNoticePrefix) + notice});
    }
    std::vector<Message> request;
    {
      quillo::base::MutexLock lock(&mu_);
      request = RequestHistoryLocked();
    }
    // The shared pointer keeps this client alive through the call, even if SetClient swaps it
    // meanwhile.
    std::shared_ptr<llm::Client> client = Client();
    std::vector<llm::Tool> defs = reg_->Defs();
    if (!client) return Fail("llm: no model client");
    auto reply = client->ChatStream(turn, request, defs, hooks);
    // Counted before the reply is examined, so failed calls and image retries cost a step too and
    // can't loop past the limit.
    ++steps;
    if (!reply) {
      const Error& err = reply.error();
      // turn.Done() catches a stop that the client reported as some other error, which might
      // otherwise match the image retry below. The error is returned without the "llm" wrapping.
      if (err.Is(quillo::base::kCanceled) || err.Is(quillo::base::kDeadlineExceeded) || turn.Done()) {
        if (msg) RollbackOrphanUser(*msg);
        return Fail(err);
      }
      // The wording alone isn't enough for a retry: DegradeImages must also return true, otherwise
      // the error ends the turn.
      if (RE2::PartialMatch(err.message(), ImageRejection()) && DegradeImages()) continue;
      if (msg) RollbackOrphanUser(*msg);
      return Fail(Error::Wrap("llm", err));
    }
    {
      // Stored before its tools run, so the results come after the calls they answer.
      quillo::base::MutexLock lock(&mu_);
      history_.push_back(*reply);
    }
    if (!reply->tool_calls.empty()) {
      std::vector<PauseCall> deferred;
      for (const auto& call : reply->tool_calls) {
        // Once stopped, nothing more of this reply runs or asks; every call still gets its
        // result so the history stays a valid request.
        if (turn.Done()) {
          AppendToolResult(call, std::string(kNotRun), {});
          continue;
        }
        if (auto p = HandleCall(turn, call); p) deferred.push_back(std::move(*p));
      }
      // Tested before the deferred calls, so a stop seen here wins over a pause.
      if (turn.Done()) return Fail(turn.Err().value_or(quillo::base::kCanceled));
      // The reply's other calls are already settled: of three calls with one deferred, two have
      // their results and one is listed in the pause.
      if (!deferred.empty()) {
        quillo::base::MutexLock lock(&mu_);
        paused_steps_ = steps;
        return TurnResult{.text = "", .paused = PausedTurn{std::move(deferred), steps}};
      }
      continue;
    }
    // A cut-off reply is no final answer. It stays in the history, and a notice asks for another
    // try, worded by whether any content arrived.
    if (reply->finish_reason == "length") {
      EnqueueNotice(std::string(reply->content.empty() ? kTruncatedEmpty : kTruncatedWithContent));
      continue;
    }
    bool remind = false;
    {
      quillo::base::MutexLock lock(&mu_);
      remind = !bg_reminded_ && jobs_need_attention_;
    }
    // The hook is called with mu_ released, since it may lock or call back into the agent. While
    // bg_reminded_ stays set, a further plain answer is accepted even if job output is still
    // unread.
    if (remind && jobs_need_attention_()) {
      {
        quillo::base::MutexLock lock(&mu_);
        bg_reminded_ = true;
      }
      EnqueueNotice(std::string(kJobsUnread));
      continue;
    }
    return TurnResult{.text = reply->content, .paused = std::nullopt};
  }
  return Fail("reached max tool steps (" + std::to_string(MaxSteps()) + "), aborting");
}

// The gates run in order: deferral, the host's approval, plan mode, then the tool itself. A
// refused call still gets a tool result, which tells the model why; a deferred one returns without
// one.
std::optional<PauseCall> Agent::HandleCall(const Context& ctx, const ToolCall& call) {
  Emit("tool", call.Name() + " " + llm::CompactArgs(call.Arguments(), 100));
  // The made-up id, call_gen_1 for the first, serves events and deferral; the call passed to
  // AppendToolResult keeps its empty id.
  std::string event_id = call.id.empty() ? "call_gen_" + std::to_string(generated_ids.fetch_add(1) + 1) : call.id;
  EmitToolEvent(ToolEvent{.call_id = event_id, .name = call.Name(), .status = ToolStatus::kRunning, .input = call.Arguments()});
  if (auto p = DeferCall(call, event_id); p) return p;
  if (Reviewing() && host_) {
    tools::ApproveDecision d = host_->ApproveTool(ctx, call.Name(), call.Arguments());
    if (!d.approved) {
      std::string text = DenialText(d.feedback);
      EmitResult(text);
      EmitToolEvent(ToolEvent{.call_id = event_id, .name = call.Name(), .status = ToolStatus::kDenied, .input = call.Arguments(),
                              .output = text});
      AppendToolResult(call, text, {});
      return std::nullopt;
    }
  }
  // Plan mode outranks approval: a write the host has just approved is still refused here. The
  // Chinese text tells the model to keep researching with read-only tools and submit its plan
  // through exit_plan_mode.
  if (InPlan() && PlanBlocked(call.Name())) {
    std::string text = "[plan mode] 计划模式下禁止执行改动类工具（" + call.Name() +
                       "）。请继续用只读工具（read/grep/glob 等）调研，并用 exit_plan_mode 呈交完整计划供用户审批";
    EmitResult(text);
    EmitToolEvent(ToolEvent{.call_id = event_id, .name = call.Name(), .status = ToolStatus::kDenied, .input = call.Arguments(),
                            .output = text});
    AppendToolResult(call, text, {});
    return std::nullopt;
  }
  ExecToolCall(ctx, event_id, call);
  return std::nullopt;
}

// Only calls that reach this point enter ToolStats, failed ones included; denied, blocked and
// deferred calls don't count.
void Agent::ExecToolCall(const Context& ctx, const std::string& event_id, const ToolCall& call) {
  auto start = std::chrono::steady_clock::now();
  tools::Result r = reg_->Execute(ctx, call.Name(), call.Arguments());
  auto took = std::chrono::steady_clock::now() - start;
  {
    quillo::base::MutexLock lock(&mu_);
    ++tool_calls_;
    tool_time_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took);
  }
  EmitResult(r.text);
  // A non-empty err marks the event as failed. The history gets r.text alone, so whatever the
  // model should learn of an error must be in that text.
  EmitToolEvent(ToolEvent{.call_id = event_id, .name = call.Name(), .status = r.err.empty() ? ToolStatus::kDone : ToolStatus::kError,
                          .input = call.Arguments(), .output = r.text, .err = r.err});
  AppendToolResult(call, r.text, r.images);
}

// The fixed names can't be lifted by SetPlanExtra, which replaces only the extra set.
bool Agent::PlanBlocked(std::string_view name) const {
  for (std::string_view fixed : {"write", "edit", "bash", "ralph", "workflow"}) {
    if (name == fixed) return true;
  }
  quillo::base::MutexLock lock(&mu_);
  return plan_extra_.contains(name);
}

bool Agent::InPlan() const { return plan_guard_ ? plan_guard_() : InPlanMode(); }

bool Agent::Reviewing() const { return approve_guard_ ? approve_guard_() : ApproveEach(); }

void Agent::Emit(std::string_view kind, std::string_view text) {
  if (on_event_) on_event_(kind, text);
  if (host_) host_->NotifyEvent(kind, text);
}

void Agent::EmitResult(std::string_view text) {
  std::string line = llm::FirstLine(text, 120);
  Emit("result", line.empty() ? "(empty)" : line);
}

// There is no default case, so a compiler can warn when a new status lacks its text.
std::string_view ToolStatusText(ToolStatus status) {
  switch (status) {
    case ToolStatus::kRunning:
      return "running";
    case ToolStatus::kDone:
      return "done";
    case ToolStatus::kError:
      return "error";
    case ToolStatus::kDenied:
      return "denied";
  }
  return "";
}

// Stamps the agent's identity on each event in one place. The agent's own callback shuts out the
// fallback, so no event is delivered twice.
void Agent::EmitToolEvent(ToolEvent ev) {
  ev.agent_id = id_;
  ev.label = label_;
  if (on_tool_event_) {
    on_tool_event_(ev);
  } else if (tool_event_fallback_) {
    tool_event_fallback_(ev);
  }
}

bool Agent::IsRunning() const {
  quillo::base::MutexLock lock(&mu_);
  return running_;
}

int Agent::MaxSteps() const {
  quillo::base::MutexLock lock(&mu_);
  return max_steps_;
}

// Zero and negative limits are ignored. TurnLoop reads the limit at each step, so a change also
// affects a running turn.
void Agent::SetMaxSteps(int n) {
  if (n <= 0) return;
  quillo::base::MutexLock lock(&mu_);
  max_steps_ = n;
}

bool Agent::InPlanMode() const {
  quillo::base::MutexLock lock(&mu_);
  return plan_mode_;
}

void Agent::SetPlanMode(bool on) {
  {
    quillo::base::MutexLock lock(&mu_);
    plan_mode_ = on;
  }
  // Raised with the lock released, because a listener that calls InPlanMode would otherwise wait
  // for mu_ on its own thread.
  Emit("plan", on ? "true" : "false");
}

bool Agent::ApproveEach() const {
  quillo::base::MutexLock lock(&mu_);
  return approve_each_;
}

void Agent::SetApproveMode(bool on) {
  quillo::base::MutexLock lock(&mu_);
  approve_each_ = on;
}

bool Agent::HumanTurn() const {
  quillo::base::MutexLock lock(&mu_);
  return human_turn_;
}

void Agent::SetPlanExtra(std::set<std::string> names) {
  quillo::base::MutexLock lock(&mu_);
  // Rebuilt because the member's transparent comparator, which lets PlanBlocked search by
  // string_view, makes it a different set type.
  plan_extra_ = std::set<std::string, std::less<>>(names.begin(), names.end());
}

void Agent::SetClient(std::shared_ptr<llm::Client> client) {
  quillo::base::MutexLock lock(&client_mu_);
  client_ = std::move(client);
}

std::shared_ptr<llm::Client> Agent::Client() const {
  quillo::base::MutexLock lock(&client_mu_);
  return client_;
}

// Calls the client through Client's copy of the pointer, with client_mu_ free; without a client
// the result is empty.
std::string Agent::Model() const {
  auto c = Client();
  return c ? c->Model() : std::string();
}

std::string Agent::ModelRef() const {
  auto c = Client();
  return c ? c->ModelRef() : std::string();
}

// The effort goes to the current client and isn't kept here: without a client it is dropped, and a
// later SetClient doesn't carry it over.
void Agent::SetReasoningEffort(std::string effort) {
  if (auto c = Client(); c) c->SetReasoningEffort(std::move(effort));
}

llm::StatsSnapshot Agent::LLMStats() const {
  auto c = Client();
  return c ? c->Stats() : llm::StatsSnapshot{};
}

// Read under one lock, as ExecToolCall updates both, so the count and the time cover the same
// calls.
std::pair<int, std::chrono::nanoseconds> Agent::ToolStats() const {
  quillo::base::MutexLock lock(&mu_);
  return {tool_calls_, tool_time_};
}

// Returns a copy, since a reference would be read after the lock is gone.
std::string Agent::SystemText() const {
  quillo::base::MutexLock lock(&mu_);
  return system_;
}

}  // namespace harness::agent
