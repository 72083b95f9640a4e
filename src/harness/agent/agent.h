// An Agent is one conversation with the model: its history, its tool registry, the
// callbacks through which the embedding program watches it, and the plan and approval
// modes. A turn takes one user message (or the answers to a paused turn) and alternates
// model calls with tool calls until the model answers without asking for a tool.
//
// Thread safety: one turn runs at a time, on the caller's thread; a second one fails at
// once with "agent is already running". While a turn runs, other threads may enqueue
// notices, read IsRunning, History and the statistics, change the modes (read at each tool
// call), swap the client (used from the next step) and Interrupt the turn. The agent lock
// guards history, notices, flags, modes and counters; a second lock guards the client; neither
// is held across a model call, a tool run, a host call or a callback. Callbacks, the host
// and the other Set* hooks are plain fields: set them before turns run.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/llm/client.h"
#include "harness/llm/message.h"
#include "harness/store/store.h"
#include "harness/tools/host.h"
#include "harness/tools/registry.h"
#include "harness/tools/result.h"

namespace harness::agent {

enum class ToolStatus { kRunning, kDone, kError, kDenied };

// "running", "done", "error", "denied": the status as events carry it.
std::string_view ToolStatusText(ToolStatus status);

struct ToolEvent {
  std::string call_id{};
  std::string name{};
  ToolStatus status = ToolStatus::kRunning;
  std::string input{};
  std::string output{};
  std::string err{};
  std::string agent_id{};
  std::string label{};
};

// One call a paused turn waits on; kind "question", "function" or "tool_approval".
struct PauseCall {
  std::string call_id{};
  std::string name{};
  std::string arguments{};
  std::string kind{};
};

struct PausedTurn {
  std::vector<PauseCall> calls{};
  int steps = 0;
};

struct ResumeInput {
  std::string call_id{};
  std::string output{};
  tools::Answers answers{};
  bool approved = false;
  std::string feedback{};
  bool dismiss = false;
};

// "resume input error": wrapped by both resume failures.
extern const quillo::base::Error kResumeInputError;
// Wrapped by the error Run, RunAs and RunWithImages return when a turn paused; its text is
// "turn paused awaiting kind:name, …". RunTurn gives the PausedTurn itself.
extern const quillo::base::Error kTurnPaused;

struct TurnResult {
  std::string text{};
  std::optional<PausedTurn> paused{};
};

using OnEvent = std::function<void(std::string_view kind, std::string_view text)>;
using OnToolEvent = std::function<void(const ToolEvent&)>;
using TextHook = std::function<void(std::string_view)>;

// The text of a notice-carrying user message.
inline constexpr std::string_view kNoticePrefix = "[system notice] ";

class Agent {
 public:
  struct Options {
    std::string id = "agent_root";
    std::string label = "main";
    std::shared_ptr<llm::Client> client;
    std::shared_ptr<tools::Registry> registry;
    std::shared_ptr<store::Store> store;
    std::string root;    // the workspace folder
    std::string system;  // the system text
  };

  explicit Agent(Options opts);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  const std::string& ID() const { return id_; }
  const std::string& Label() const { return label_; }

  // Turns.
  quillo::base::Result<std::string> Run(const quillo::base::Context& ctx, std::string text);
  quillo::base::Result<std::string> RunAs(const quillo::base::Context& ctx, std::string text, bool human);
  quillo::base::Result<std::string> RunWithImages(const quillo::base::Context& ctx, std::string text,
                                                  const std::vector<tools::Image>& images);
  quillo::base::Result<TurnResult> RunTurn(const quillo::base::Context& ctx, std::string text, bool human);
  quillo::base::Result<TurnResult> RunTurnParts(const quillo::base::Context& ctx, std::vector<llm::Part> parts,
                                                bool human);
  quillo::base::Result<TurnResult> Resume(const quillo::base::Context& ctx, const std::vector<ResumeInput>& inputs);
  // Cancels the running turn, if any.
  void Interrupt();

  // State and settings.
  bool IsRunning() const;
  int MaxSteps() const;
  void SetMaxSteps(int n);
  bool InPlanMode() const;
  void SetPlanMode(bool on);
  bool ApproveEach() const;
  void SetApproveMode(bool on);
  bool HumanTurn() const;
  void SetClient(std::shared_ptr<llm::Client> client);
  std::shared_ptr<llm::Client> Client() const;
  std::string Model() const;
  std::string ModelRef() const;
  void SetReasoningEffort(std::string effort);
  llm::StatsSnapshot LLMStats() const;
  std::pair<int, std::chrono::nanoseconds> ToolStats() const;

  void SetOnEvent(OnEvent fn) { on_event_ = std::move(fn); }
  void SetOnToolEvent(OnToolEvent fn) { on_tool_event_ = std::move(fn); }
  void SetHost(std::shared_ptr<tools::Host> host) { host_ = std::move(host); }
  std::shared_ptr<tools::Host> Host() const { return host_; }
  void SetStreamHooks(TextHook content, TextHook reasoning) {
    on_content_ = std::move(content);
    on_reason_ = std::move(reasoning);
  }
  void SetToolArgsHook(llm::ToolArgsHook fn) { on_tool_args_ = std::move(fn); }
  void SetOnIdleNotice(std::function<void(std::string)> fn) { on_idle_notice_ = std::move(fn); }
  // Answers whether plan mode is on in place of the agent's own flag (a sub-agent asks its root).
  void SetPlanGuard(std::function<bool()> fn) { plan_guard_ = std::move(fn); }
  // Answers whether each tool call needs the host's approval in place of the agent's own flag
  // (a sub-agent follows its root's review mode).
  void SetApproveGuard(std::function<bool()> fn) { approve_guard_ = std::move(fn); }
  // Further tool names plan mode blocks.
  void SetPlanExtra(std::set<std::string> names);
  // The agent's background jobs: whether finished output is unread, and how many run.
  void SetJobs(std::function<bool()> needs_attention, std::function<int()> active_count) {
    jobs_need_attention_ = std::move(needs_attention);
    jobs_active_ = std::move(active_count);
  }
  // Whether sub-agents below this one still run (from the sub-agent manager).
  void SetBusyDescendants(std::function<bool()> fn) { busy_descendants_ = std::move(fn); }
  // Where tool events go when the agent has no callback of its own (the root's).
  void SetToolEventFallback(OnToolEvent fn) { tool_event_fallback_ = std::move(fn); }
  // Clears the to-do list (called by Reset, after the lock is released).
  void SetTodoReset(std::function<void()> fn) { todo_reset_ = std::move(fn); }

  tools::Registry& Reg() const { return *reg_; }
  std::shared_ptr<store::Store> Store() const { return st_; }
  const std::string& Root() const { return root_; }
  std::string SystemText() const;

  // History.
  std::vector<llm::Message> History() const;
  void Restore(std::vector<llm::Message> messages);
  void RestoreFull(std::vector<llm::Message> messages, std::string system);
  void Reset();
  void SetSystemText(std::string text);
  void UpdateModelIdentity(std::string_view model);

  // Notices, background waits, pauses.
  void EnqueueNotice(std::string text);
  std::vector<std::string> RunAndWaitBackground(std::chrono::milliseconds d);
  bool HasPausedCalls() const;

  // Raises an agent event: the callback, then the host's NotifyEvent.
  void Emit(std::string_view kind, std::string_view text);

 private:
  quillo::base::Result<TurnResult> RunMessage(const quillo::base::Context& ctx, std::optional<llm::Message> msg,
                                              std::optional<bool> human, const std::vector<ResumeInput>* resume);
  quillo::base::Result<TurnResult> TurnLoop(const quillo::base::Context& ctx, const std::optional<llm::Message>& msg,
                                            const std::vector<ResumeInput>* resume, int& steps);
  // Handles one call; returns the PauseCall when it was deferred.
  std::optional<PauseCall> HandleCall(const quillo::base::Context& ctx, const llm::ToolCall& call);
  void ExecToolCall(const quillo::base::Context& ctx, const std::string& event_id, const llm::ToolCall& call);
  std::optional<PauseCall> DeferCall(const llm::ToolCall& call, const std::string& event_id);
  quillo::base::Status ApplyResume(const quillo::base::Context& ctx, const std::vector<ResumeInput>& inputs);
  std::vector<llm::ToolCall> PausedCallsLocked() const REQUIRES(mu_);
  std::vector<std::string> DrainNotices();
  bool HasBusyBackground() const;
  bool PlanBlocked(std::string_view name) const;
  bool InPlan() const;
  bool Reviewing() const;
  void EmitResult(std::string_view text);
  void EmitToolEvent(ToolEvent ev);
  void AppendToolResult(const llm::ToolCall& call, const std::string& text, const std::vector<tools::Image>& images);
  bool DegradeImages();
  void RollbackOrphanUser(const llm::Message& user);
  std::vector<llm::Message> RequestHistoryLocked() const REQUIRES(mu_);

  const std::string id_;
  const std::string label_;
  const std::shared_ptr<tools::Registry> reg_;
  const std::shared_ptr<store::Store> st_;
  const std::string root_;

  // Lock order: client_mu_ and mu_ are never held together.
  mutable quillo::base::Mutex client_mu_;
  std::shared_ptr<llm::Client> client_ GUARDED_BY(client_mu_);

  mutable quillo::base::Mutex mu_;
  std::string system_ GUARDED_BY(mu_){};
  std::vector<llm::Message> history_ GUARDED_BY(mu_){};
  int max_steps_ GUARDED_BY(mu_) = 100;
  bool human_turn_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  std::optional<quillo::base::Context> turn_ctx_ GUARDED_BY(mu_){};
  std::vector<std::string> notices_ GUARDED_BY(mu_){};
  bool plan_mode_ GUARDED_BY(mu_) = false;
  bool approve_each_ GUARDED_BY(mu_) = false;
  std::set<std::string, std::less<>> plan_extra_ GUARDED_BY(mu_);
  int tool_calls_ GUARDED_BY(mu_) = 0;
  std::chrono::nanoseconds tool_time_ GUARDED_BY(mu_){0};
  bool bg_reminded_ GUARDED_BY(mu_) = false;
  int paused_steps_ GUARDED_BY(mu_) = 0;

  OnEvent on_event_;
  OnToolEvent on_tool_event_;
  TextHook on_content_;
  TextHook on_reason_;
  llm::ToolArgsHook on_tool_args_;
  std::shared_ptr<tools::Host> host_;
  std::function<void(std::string)> on_idle_notice_{};
  std::function<bool()> plan_guard_{};
  std::function<bool()> approve_guard_{};
  std::function<bool()> jobs_need_attention_{};
  std::function<int()> jobs_active_{};
  std::function<bool()> busy_descendants_{};
  OnToolEvent tool_event_fallback_;
  std::function<void()> todo_reset_{};
};

// The request copy's regrouping: after each assistant message with tool calls exactly one
// result per call, in call order (missing ones "(tool result omitted)"), then the messages
// that stood between.
std::vector<llm::Message> CanonicalizeToolResults(const std::vector<llm::Message>& messages);

// The tool result of a call the user declined in approve-each mode.
std::string DenialText(std::string_view feedback);

}  // namespace harness::agent
