// The sub-agent table of one harness: children started by any agent of it, in the
// foreground (on the parent's tool call) or in the background (on a task of their own),
// kept for the harness's life so a parent can send them more work, interrupt them and list
// them; and the five tools that do so ("subagent", "subagent_fork", "send_message",
// "interrupt_agent", "list_agents").
//
// Children are built through the NewChild hook the harness installs. A foreground child runs
// under the parent's tool call, so ending the parent's turn (Ctrl+C) ends the child's too. A
// background run (and a message to an idle child) runs with a context of the manager's own,
// so cancelling the parent's turn does not reach it; only Interrupt (or StopBackground, when
// the program leaves) stops it. When it settles, the parent gets a notice with the outcome
// and the child's final message.
//
// Thread safety: every method may be called from any thread. The manager's lock is taken
// before an agent's lock, never after: register builds the child under it, ListAgents and
// HasRunningDescendants read the children's running flags under it; Interrupt, SendMessage
// and settle release it before they touch an agent. Background runs hold the manager alive
// (shared_from_this) until they end; WaitBackground waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "harness/agent/agent.h"
#include "harness/llm/message.h"
#include "harness/tools/registry.h"

namespace harness::agent {

// A short process-wide id: 1 to 5 lower-case hex digits from the clock and a counter.
std::string ShortID();
// Line feeds as blanks, trimmed, cut to `n` code points with "…" appended.
std::string OneLine(std::string_view text, std::size_t n);

struct Handle {
  std::string id{};
  std::string label{};
  std::string parent{};
  int depth = 0;
  std::shared_ptr<Agent> ag{};
};

// What Subagent and Fork give: the child's id and, in the foreground, its final text.
struct SubagentRun {
  std::string id;
  std::string text;
};

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  // (parent, id, label, history) -> a new child with that id and label, not yet registered.
  // Runs under the manager's lock: it must not call back into the manager.
  using NewChildFn =
      std::function<std::shared_ptr<Agent>(Agent& parent, const std::string& id, const std::string& label,
                                           const std::vector<llm::Message>& history)>;

  Manager(std::shared_ptr<Agent> root, int depth_limit);

  Agent& Root() const { return *root_; }
  int DepthLimit() const { return depth_limit_; }
  // Set once while the harness is built, before any child is started.
  void SetNewChild(NewChildFn fn) { new_child_ = std::move(fn); }

  // `ctx` is the calling tool's: a foreground child's turn runs under it; a background run
  // does not see it.
  quillo::base::Result<SubagentRun> Subagent(const quillo::base::Context& ctx, Agent& parent,
                                             const std::string& label, const std::string& prompt, bool background)
      EXCLUDES(mu_);
  quillo::base::Result<SubagentRun> Fork(const quillo::base::Context& ctx, Agent& parent, const std::string& label,
                                         const std::string& prompt, bool background) EXCLUDES(mu_);
  // The parent's history before the user message that started its current turn (without
  // the system message); empty when there is none.
  static std::vector<llm::Message> CompletedTurns(const Agent& parent);

  // The root for its id, else a registered child, else null.
  std::shared_ptr<Agent> Find(std::string_view id) const EXCLUDES(mu_);
  std::optional<Handle> HandleOf(std::string_view id) const EXCLUDES(mu_);

  quillo::base::Status Interrupt(const Agent& caller, const std::string& id) EXCLUDES(mu_);
  quillo::base::Status SendMessage(const Agent& caller, const std::string& id, const std::string& text)
      EXCLUDES(mu_);
  std::string ListAgents(const Agent& caller, std::string_view scope) const EXCLUDES(mu_);

  bool HasRunningDescendants(const Agent& caller) const EXCLUDES(mu_);
  void WaitForSettled(const Agent& caller, std::chrono::milliseconds d) const;
  // Blocks until no background run or message turn is going.
  void WaitBackground() const EXCLUDES(bg_mu_);
  // Ends every background run and message turn, and those started later at once (the
  // program is leaving).
  void StopBackground() const { bg_ctx_.Cancel(); }
  // Every registered child's agent.
  std::vector<std::shared_ptr<Agent>> Children() const EXCLUDES(mu_);

 private:
  quillo::base::Result<Handle> Register(Agent& parent, const std::string& label,
                                        const std::vector<llm::Message>& history) EXCLUDES(mu_);
  // `ctx` is the foreground turn's context; a background run uses bg_ctx_.
  quillo::base::Result<SubagentRun> Start(Handle h, const std::string& prompt, bool background,
                                          const quillo::base::Context& ctx);
  static quillo::base::Result<std::string> RunOne(const quillo::base::Context& ctx, Agent& child,
                                                  const std::string& prompt);
  // Runs RunOne then Settle on a task of its own.
  void StartTurn(Handle h, std::string prompt) EXCLUDES(bg_mu_);
  void Settle(const Handle& h, const std::string& text, const std::optional<quillo::base::Error>& err) const;
  bool DescendsFromLocked(const Handle& h, const std::string& caller_id) const REQUIRES(mu_);
  bool BusyLocked(const Handle& h) const REQUIRES(mu_);
  void ListLocked(const std::string& parent_id, bool deep, std::vector<std::string>& lines) const REQUIRES(mu_);

  const std::shared_ptr<Agent> root_;
  const int depth_limit_;
  NewChildFn new_child_;

  mutable quillo::base::Mutex mu_ ACQUIRED_BEFORE(bg_mu_);
  int seq_ GUARDED_BY(mu_) = 0;
  std::map<std::string, Handle, std::less<>> agents_ GUARDED_BY(mu_);
  // Children with a background run started and not yet settled: they count as running
  // before their turn begins, so a wait right after the start does not miss them.
  std::map<std::string, int, std::less<>> pending_ GUARDED_BY(mu_);

  // The context of background runs: it ends only with StopBackground.
  const quillo::base::Context bg_ctx_ = quillo::base::Context::Background().WithCancel();
  mutable quillo::base::Mutex bg_mu_;
  mutable quillo::base::CondVar bg_cv_;
  int bg_running_ GUARDED_BY(bg_mu_) = 0;
};

// Whether the agent is in a human turn and is its manager's root.
bool IsHumanTurn(const Agent& agent, const Manager* mgr);

// Registers the five sub-agent tools bound to `agent` and `mgr`; both must outlive the
// agent's turns (the harness owns them).
void RegisterAgentTools(tools::Registry& registry, Agent* agent, Manager* mgr);

}  // namespace harness::agent
