/*
 * Keeps a locked table of child agents and runs their turns either on the caller's thread or on
 * detached threads. Subagent and Fork both go through Register, which places the child in the
 * tree, and then Start, which picks the foreground or the background path. A background turn ends
 * in Settle, which queues a notice for the parent, and only then gives up its place in `pending_`
 * and `bg_running_`. Permission checks and listings follow the parent ids stored in the handles.
 * The tool handlers at the end decode JSON arguments and call the manager in the name of the agent
 * they were bound to.
 */
#include "harness/agent/subagents.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "harness/tools/args.h"

namespace harness::agent {

namespace qb = quillo::base;
using qb::Fail;
using qb::MutexLock;

namespace {

// Bounds the climb in DescendsFromLocked. A child at depth 17 is still traced to the root after 17
// moves, but one at depth 18 is not, so a larger depth limit needs a larger bound here.
constexpr int kMaxParentSteps = 17;

constexpr std::string_view kListFooter =
    "\n(send_message works on these entries; the snapshot is not a delivery promise — send_message performs the "
    "authoritative check)";

}  // namespace

std::string ShortID() {
  static qb::Mutex mu;
  static std::uint64_t counter GUARDED_BY(mu) = 0;
  std::uint64_t n;
  {
    MutexLock lock(&mu);
    n = ++counter;
  }
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // Takes 20 bits of the clock in steps of 16 ns and ORs the counter's low four bits into the last
  // digit: 0xab120 with counter 3 gives "ab123". Values can repeat, so Register puts its own
  // sequence number in front to keep table keys distinct.
  std::uint64_t v = ((static_cast<std::uint64_t>(now) >> 4) & 0xFFFFF) | (n & 0xF);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Counts code points, not bytes, so a multi-byte character is not split. The ellipsis comes on top
// of `n`: "hello world" with n = 5 gives "hello…".
std::string OneLine(std::string_view text, std::size_t n) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\n', ' ');
  std::string_view t = qb::TrimSpace(s);
  if (qb::CodePointCount(t) <= n) return std::string(t);
  return std::string(qb::CutCodePoints(t, n)) + "…";
}

Manager::Manager(std::shared_ptr<Agent> root, int depth_limit) : root_(std::move(root)), depth_limit_(depth_limit) {}

// Holds the lock from the depth check to the insertion, so numbering, building and storing a child
// are one step for other threads. The root's children have depth 0 and theirs depth 1; with a
// limit of 1, an agent at depth 1 can start nothing. A refused call uses up no sequence number.
qb::Result<Handle> Manager::Register(Agent& parent, const std::string& label,
                                     const std::vector<llm::Message>& history) {
  MutexLock lock(&mu_);
  int depth = 0;
  if (&parent != root_.get()) {
    auto it = agents_.find(parent.ID());
    if (it == agents_.end()) return Fail("parent " + parent.ID() + " not registered");
    depth = it->second.depth + 1;
  }
  if (depth > depth_limit_) {
    return Fail("subagent depth limit reached (" + std::to_string(depth_limit_) +
                "); delegate from a shallower agent instead");
  }
  ++seq_;
  Handle h{.id = "agent_" + std::to_string(seq_) + "_" + ShortID(), .label = label, .parent = parent.ID(),
           .depth = depth};
  h.ag = new_child_(parent, h.id, label, history);
  // The callback takes `mu_`, so it must not be invoked by code that already holds it. It captures
  // a plain pointer because a shared_ptr to the agent inside the agent's own callback would make
  // the agent own itself.
  h.ag->SetBusyDescendants([this, ag = h.ag.get()] { return HasRunningDescendants(*ag); });
  agents_[h.id] = h;
  return h;
}

qb::Result<SubagentRun> Manager::Subagent(const qb::Context& ctx, Agent& parent, const std::string& label,
                                          const std::string& prompt, bool background) {
  auto h = Register(parent, label, {});
  if (!h) return Fail(h.error());
  return Start(std::move(*h), prompt, background, ctx);
}

qb::Result<SubagentRun> Manager::Fork(const qb::Context& ctx, Agent& parent, const std::string& label,
                                      const std::string& prompt, bool background) {
  // The history is read before Register takes `mu_`, so no agent is asked for its messages under
  // the manager's lock on this path.
  auto h = Register(parent, label, CompletedTurns(parent));
  if (!h) return Fail(h.error());
  return Start(std::move(*h), prompt, background, ctx);
}

qb::Result<SubagentRun> Manager::Start(Handle h, const std::string& prompt, bool background,
                                       const qb::Context& ctx) {
  // Copied first because the background branch moves `h` away. That branch returns at once with
  // empty text and the result arrives later through Settle; a foreground run returns its text
  // directly and sends no notice.
  std::string id = h.id;
  if (background) {
    StartTurn(std::move(h), prompt);
    return SubagentRun{.id = id, .text = ""};
  }
  auto text = RunOne(ctx, *h.ag, prompt);
  if (!text) return Fail(text.error());
  return SubagentRun{.id = id, .text = std::move(*text)};
}

std::vector<llm::Message> Manager::CompletedTurns(const Agent& parent) {
  std::vector<llm::Message> history = parent.History();
  // Walks back to the latest real user message and drops it with all that follows, so a fork does
  // not inherit the unfinished turn. From [user A, reply, user B, tool call] the first two remain.
  // Index 0 is not examined, since cutting there would leave an empty history anyway.
  for (std::size_t i = history.size(); i-- > 1;) {
    const llm::Message& m = history[i];
    // Notices also carry the user role; without this test one that arrived in mid-turn would be
    // taken for the start of the turn.
    if (m.role == "user" && !m.content.starts_with("[system notice]")) {
      history.resize(i);
      return history;
    }
  }
  return {};
}

qb::Result<std::string> Manager::RunOne(const qb::Context& ctx, Agent& child, const std::string& prompt) {
  return child.RunAs(ctx, prompt, false);
}

void Manager::StartTurn(Handle h, std::string prompt) {
  {
    MutexLock lock(&mu_);
    // A count rather than a flag: if two turns are started for one child, it stays busy until both
    // have ended. Both counters go up on the caller's thread, so WaitBackground cannot return
    // before a new thread gets going.
    ++pending_[h.id];
  }
  {
    MutexLock lock(&bg_mu_);
    ++bg_running_;
  }
  // shared_from_this requires the manager to be owned by a shared_ptr. The thread is detached, so
  // `bg_running_` is the only way to wait for it, and the captured handle keeps the child alive
  // meanwhile.
  std::thread([self = shared_from_this(), h = std::move(h), prompt = std::move(prompt)] {
    auto text = RunOne(self->bg_ctx_, *h.ag, prompt);
    if (text) {
      self->Settle(h, *text, std::nullopt);
    } else {
      self->Settle(h, "", text.error());
    }
    {
      // Runs after Settle, so whoever sees the child idle again can rely on the parent's notice
      // having been queued. The entry is erased at zero because BusyLocked tests for presence, not
      // for the number.
      MutexLock lock(&self->mu_);
      if (--self->pending_[h.id] == 0) self->pending_.erase(h.id);
    }
    MutexLock lock(&self->bg_mu_);
    --self->bg_running_;
    self->bg_cv_.SignalAll();
  }).detach();
}

void Manager::WaitBackground() const {
  MutexLock lock(&bg_mu_);
  bg_cv_.Wait(&bg_mu_, [this] {
    // Tells the thread-safety analysis that the lock is held, as it checks a lambda without
    // knowing its caller.
    bg_mu_.AssertHeld();
    return bg_running_ == 0;
  });
}

void Manager::Settle(const Handle& h, const std::string& text, const std::optional<qb::Error>& err) const {
  std::string outcome = "completed";
  if (err) {
    // Cancellation is recognised by error code or by message text, so an error that kept only the
    // words still reads as interrupted, not failed.
    outcome = err->Is(qb::kCanceled) || err->message().find("context canceled") != std::string::npos
                  ? "interrupted"
                  : "failed: " + err->message();
  }
  std::string final_text = OneLine(text, 400);
  if (final_text.empty()) final_text = "(no final message)";
  std::shared_ptr<Agent> parent = Find(h.parent);
  if (parent == nullptr) return;
  parent->EnqueueNotice("your background subagent settled — id: " + h.id + ", label: " + h.label +
                        ", outcome: " + outcome + "\nfinal assistant message:\n" + final_text +
                        "\nUse send_message(subagent_id=" + h.id +
                        ", ...) to give it more work on the same conversation.");
}

std::shared_ptr<Agent> Manager::Find(std::string_view id) const {
  // The root is not in `agents_`, so it is matched first. HandleOf has no such step and gives
  // nullopt for the root's id.
  if (id == root_->ID()) return root_;
  MutexLock lock(&mu_);
  auto it = agents_.find(id);
  return it == agents_.end() ? nullptr : it->second.ag;
}

std::optional<Handle> Manager::HandleOf(std::string_view id) const {
  MutexLock lock(&mu_);
  auto it = agents_.find(id);
  if (it == agents_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::shared_ptr<Agent>> Manager::Children() const {
  MutexLock lock(&mu_);
  std::vector<std::shared_ptr<Agent>> out;
  for (const auto& [id, h] : agents_) out.push_back(h.ag);
  return out;
}

// `pending_` covers a background run from before its turn starts until its notice is out;
// IsRunning covers foreground turns, which are not entered in `pending_`.
bool Manager::BusyLocked(const Handle& h) const { return pending_.contains(h.id) || h.ag->IsRunning(); }

// Climbs parent ids until the caller is found or the parent is not in the table, as with the root.
// For root > A > B and caller root, B's parent is A, so the walk moves to A, whose parent matches.
// An agent is not its own descendant.
bool Manager::DescendsFromLocked(const Handle& start, const std::string& caller_id) const {
  const Handle* h = &start;
  for (int step = 0; step < kMaxParentSteps; ++step) {
    if (h->parent == caller_id || h->parent.empty()) break;
    auto it = agents_.find(h->parent);
    if (it == agents_.end()) break;
    h = &it->second;
  }
  return h->parent == caller_id;
}

qb::Status Manager::Interrupt(const Agent& caller, const std::string& id) {
  {
    MutexLock lock(&mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return Fail("unknown agent id " + qb::Quote(id));
    // A child may name itself. The root's own id fails earlier as unknown, because the table holds
    // only children.
    if (id != caller.ID() && !DescendsFromLocked(it->second, caller.ID())) {
      return Fail("agent " + qb::Quote(id) +
                  " is not your descendant; you may only interrupt your direct child or deeper agents under you");
    }
  }
  std::shared_ptr<Agent> target = Find(id);
  if (target == nullptr) return Fail("agent " + qb::Quote(id) + " not found");
  target->Interrupt();
  return qb::Ok();
}

qb::Status Manager::SendMessage(const Agent& caller, const std::string& id, const std::string& text) {
  std::optional<Handle> h;
  {
    MutexLock lock(&mu_);
    auto it = agents_.find(id);
    if (it == agents_.end() || it->second.parent != caller.ID()) {
      return Fail("subagent " + qb::Quote(id) +
                  " is not your direct child (send_message works on depth-1 children only; use list_agents to "
                  "recall them)");
    }
    h = it->second;
  }
  std::shared_ptr<Agent> target = Find(id);
  if (target == nullptr) return Fail("subagent " + qb::Quote(id) + " not found");
  // A busy child gets the text as a notice and no new thread is started; an idle one gets a turn
  // of its own, with its own settle notice.
  if (target->IsRunning()) {
    target->EnqueueNotice("deferred user instruction (deliver after the current turn finishes): " + text);
    return qb::Ok();
  }
  StartTurn(std::move(*h), text);
  return qb::Ok();
}

// In deep mode each child's line is followed by its whole subtree before the next sibling. Text
// order puts agent_10 ahead of agent_2.
void Manager::ListLocked(const std::string& parent_id, bool deep, std::vector<std::string>& lines) const {
  for (const auto& [id, h] : agents_) {  // the map keeps ids in plain text order
    if (h.parent != parent_id) continue;
    std::string status = BusyLocked(h) ? "running" : "idle";
    if (deep) {
      lines.push_back(id + "  depth=" + std::to_string(h.depth) + " parent=" + h.parent + " status=" + status +
                      " label=" + qb::Quote(h.label));
      ListLocked(id, true, lines);
    } else {
      lines.push_back(id + "  status=" + status + " label=" + qb::Quote(h.label));
    }
  }
}

std::string Manager::ListAgents(const Agent& caller, std::string_view scope) const {
  std::vector<std::string> lines;
  {
    MutexLock lock(&mu_);
    ListLocked(caller.ID(), scope == "descendants", lines);
  }
  if (lines.empty()) return "no continuable background subagents; start one with subagent or subagent_fork";
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += "\n";
    out += l;
  }
  return out + std::string(kListFooter);
}

bool Manager::HasRunningDescendants(const Agent& caller) const {
  MutexLock lock(&mu_);
  for (const auto& [id, h] : agents_) {
    if (BusyLocked(h) && (h.parent == caller.ID() || DescendsFromLocked(h, caller.ID()))) return true;
  }
  return false;
}

// Polls because a foreground turn's end does not signal `bg_cv_`. The wait can pass the deadline
// by about one 100 ms sleep, and a zero or negative `d` returns without looking. The caller is not
// told whether the children settled or time ran out.
void Manager::WaitForSettled(const Agent& caller, std::chrono::milliseconds d) const {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline && HasRunningDescendants(caller)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool IsHumanTurn(const Agent& agent, const Manager* mgr) {
  return mgr != nullptr && &mgr->Root() == &agent && agent.HumanTurn();
}

namespace {

struct StartArgs {
  std::string description;
  std::string prompt;
  bool background = true;
};

// Blank text counts as missing, and both checks come before a child is registered. Accepted values
// are passed on untrimmed.
qb::Result<StartArgs> DecodeStart(std::string_view args) {
  StartArgs a;
  if (auto st = tools::DecodeJSON(args, {{"description", &a.description},
                                         {"prompt", &a.prompt},
                                         {"run_in_background", &a.background}});
      !st) {
    return Fail(st.error());
  }
  if (qb::TrimSpace(a.prompt).empty()) {
    return Fail("prompt is required (complete and self-contained — the subagent does not see this conversation)");
  }
  if (qb::TrimSpace(a.description).empty()) return Fail("description is required (3-5 words, for display)");
  return a;
}

tools::Handler StartHandler(Agent* agent, Manager* mgr, bool fork) {
  return [agent, mgr, fork](const qb::Context& ctx, std::string_view args) -> qb::Result<tools::Result> {
    auto a = DecodeStart(args);
    if (!a) return Fail(a.error());
    // The label is flattened and shortened because it is repeated in the one-line entries of
    // ListAgents and in settle notices.
    std::string label = OneLine(a->description, 60);
    auto run = fork ? mgr->Fork(ctx, *agent, label, a->prompt, a->background)
                    : mgr->Subagent(ctx, *agent, label, a->prompt, a->background);
    if (!run) return Fail(run.error());
    if (a->background) {
      return tools::TextResult("subagent started in the background: id=" + run->id + " label=" +
                               qb::Quote(a->description) +
                               "\nYou will be notified when it settles; recall continuable subagents with "
                               "list_agents and give follow-up work via send_message.");
    }
    return tools::TextResult("subagent " + run->id + " (" + a->description + ") result:\n\n" + run->text);
  };
}

}  // namespace

// Each handler acts as the bound `agent`; the caller's identity is not read from the arguments, so
// a model cannot claim another agent's children by naming it.
void RegisterAgentTools(tools::Registry& registry, Agent* agent, Manager* mgr) {
  registry.Register("subagent", StartHandler(agent, mgr, false));
  registry.Register("subagent_fork", StartHandler(agent, mgr, true));
  registry.Register("send_message", [agent, mgr](const qb::Context&, std::string_view args) -> qb::Result<tools::Result> {
    std::string id, message;
    if (auto st = tools::DecodeJSON(args, {{"subagent_id", &id}, {"message", &message}}); !st) {
      return Fail(st.error());
    }
    if (qb::TrimSpace(message).empty()) return Fail("message is required");
    if (auto st = mgr->SendMessage(*agent, id, message); !st) {
      return Fail("message NOT delivered: " + st.error().message());
    }
    return tools::TextResult("message delivered to " + id +
                             "; it becomes the subagent's next turn (queued if it is still working). No answer comes "
                             "back through this call — the settle notice will carry its outcome.");
  });
  registry.Register("interrupt_agent",
                    [agent, mgr](const qb::Context&, std::string_view args) -> qb::Result<tools::Result> {
                      std::string id;
                      if (auto st = tools::DecodeJSON(args, {{"agent_id", &id}}); !st) return Fail(st.error());
                      if (auto st = mgr->Interrupt(*agent, id); !st) return Fail(st.error());
                      return tools::TextResult("stop request accepted for " + id +
                                               "; only its current turn stops — queued messages stay parked and the "
                                               "agent stays available");
                    });
  registry.Register("list_agents", [agent, mgr](const qb::Context&, std::string_view args) -> qb::Result<tools::Result> {
    std::string scope = "children";
    if (auto st = tools::DecodeJSON(args, {{"scope", &scope}}); !st) return Fail(st.error());
    // Checked here because ListAgents treats every value other than "descendants" as a request for
    // direct children.
    if (scope != "children" && scope != "descendants") return Fail("scope must be children or descendants");
    return tools::TextResult(mgr->ListAgents(*agent, scope));
  });
}

}  // namespace harness::agent
