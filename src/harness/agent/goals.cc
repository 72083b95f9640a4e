/*
 * Keeps a single goal behind a mutex and lets both the model, through tools, and a driver loop act
 * on it. The tool handlers parse JSON arguments, call into the shared GoalState and raise an event
 * on the root agent once a change has been accepted. RunAutoGoal asks StartRound after every turn
 * whether another may run, so a goal that a tool call creates, pauses or completes during a turn
 * takes effect at the next check. Apply compares the goal id and revision first, so an update
 * based on an outdated copy is refused.
 */
#include "harness/agent/goals.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"

namespace harness::agent {

namespace qb = quillo::base;
using qb::Fail;
using qb::MutexLock;

namespace {

constexpr int kDefaultRounds = 10;
constexpr int kMaxRoundsAtCreate = 50;

std::string Trimmed(std::string_view s) { return std::string(qb::TrimSpace(s)); }

}  // namespace

std::string_view GoalPhaseText(GoalPhase p) {
  switch (p) {
    case GoalPhase::kWorking: return "working";
    case GoalPhase::kPaused: return "paused";
    case GoalPhase::kBlocked: return "blocked";
    case GoalPhase::kComplete: return "complete";
  }
  // Reached when p holds a value outside the enumerators, which a cast can produce; the function
  // must still return some text.
  return "working";
}

std::string Goal::Json() const {
  qb::Json j = qb::Json::object();
  j["goal_id"] = id;
  j["objective"] = objective;
  j["revision"] = revision;
  j["phase"] = GoalPhaseText(phase);
  j["completed_continuation_rounds"] = rounds_completed;
  j["round_limit"] = round_limit;
  // The key appears once a blocked action has stored a reason. It stays if that goal is later
  // marked complete, because nothing clears the field.
  if (!blocked_reason.empty()) j["blocked_reason"] = blocked_reason;
  j["another_continuation_armed"] = armed;
  j["created_at"] = created_at;
  return qb::JsonIndent(j, "  ");
}

std::optional<Goal> GoalState::Snapshot() const {
  MutexLock lock(&mu_);
  return cur_;
}

std::optional<Goal> GoalState::Active() const {
  MutexLock lock(&mu_);
  // A disarmed goal still counts as active here; the armed flag is tested in StartRound instead.
  if (cur_ && cur_->phase == GoalPhase::kWorking) return cur_;
  return std::nullopt;
}

// The phase stays working, so the goal is still reported and still stops Create from making
// another, but StartRound refuses it until a resume action sets armed again. The revision is left
// alone, so an id and revision read earlier remain usable.
void GoalState::DisarmAfterResume() {
  MutexLock lock(&mu_);
  if (cur_ && cur_->phase == GoalPhase::kWorking) cur_->armed = false;
}

std::string GoalState::Marshal() const {
  // Snapshot takes and releases the lock itself, so the JSON is built from a copy with no lock
  // held. Calling this with mu_ already held would lock it twice.
  auto g = Snapshot();
  return g ? g->Json() : std::string();
}

qb::Result<Goal> GoalState::Create(std::string_view objective, std::int64_t round_limit) {
  std::string obj = Trimmed(objective);
  if (obj.empty()) return Fail("objective is required");
  MutexLock lock(&mu_);
  // A blocked or complete goal falls through and is replaced by the new one. A paused goal is
  // protected like a working one, since it can still be resumed.
  if (cur_ && (cur_->phase == GoalPhase::kWorking || cur_->phase == GoalPhase::kPaused)) {
    return Fail("an active goal already exists (goal_id=" + cur_->id + ", phase=" +
                std::string(GoalPhaseText(cur_->phase)) + "); use update_goal to edit or complete it first");
  }
  // Raised after the refusals, so a rejected call uses up no number: the second goal created gets
  // an id starting with goal_2_.
  ++seq_;
  // The bounds are applied while the value is still 64 bits wide, so the cast cannot lose
  // anything: 0 or -4 gives 10, 25 stays 25 and 80 gives 50.
  int limit = round_limit <= 0 ? kDefaultRounds : round_limit > kMaxRoundsAtCreate ? kMaxRoundsAtCreate
                                                                                    : static_cast<int>(round_limit);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Fields not named here take their defaults: revision 1, working, no rounds counted and armed. A
  // new goal is therefore ready for continuation as soon as the current turn ends.
  cur_ = Goal{.id = "goal_" + std::to_string(seq_) + "_" + ShortID(),
              .objective = obj,
              .round_limit = limit,
              .created_at = qb::FormatRfc3339(now)};
  return *cur_;
}

// Holds the lock from the id check to the last write, so no other change can slip in between. Each
// action validates its input before it touches the goal, so a refusal leaves both the goal and its
// revision as they were. An edit returns from its own branch; the other accepted actions share the
// revision step at the end.
qb::Result<std::pair<std::string, std::string>> GoalState::Apply(const Update& u) {
  MutexLock lock(&mu_);
  if (!cur_) return Fail("no goal exists in this session");
  Goal& g = *cur_;
  if (u.goal_id != g.id) {
    return Fail("goal_id " + qb::Quote(u.goal_id) + " does not match the current goal " + qb::Quote(g.id) +
                "; call get_goal and copy the exact id");
  }
  // If two callers both read revision 1 and one update is accepted, the goal moves to 2 and the
  // other caller is refused instead of overwriting a change it has not seen.
  if (u.revision != g.revision) {
    return Fail("revision " + std::to_string(u.revision) + " does not match the current revision " +
                std::to_string(g.revision) + "; call get_goal and copy the exact revision");
  }
  std::string phase(GoalPhaseText(g.phase));
  std::string result, event;
  if (u.action == "edit") {
    std::string obj = Trimmed(u.objective);
    // A blank objective and a round count of 0 or less both mean "not given", so an edit may
    // change one and keep the other.
    if (obj.empty() && u.max_rounds <= 0) return Fail("edit requires objective and/or max_goal_rounds");
    if (!obj.empty()) g.objective = obj;
    // No cap here, unlike at creation; only a count the limit cannot hold is held at its top.
    if (u.max_rounds > 0) {
      g.round_limit = static_cast<int>(std::min<std::int64_t>(u.max_rounds, std::numeric_limits<int>::max()));
    }
    // Must come before the JSON is built: the returned text then shows the revision that the next
    // update has to quote.
    ++g.revision;
    return std::pair{"goal updated; the objective now reads:\n" + g.Json(),
                     "edited (r" + std::to_string(g.revision) + ")"};
  }
  if (u.action == "pause") {
    if (g.phase != GoalPhase::kWorking) return Fail("cannot pause a goal in phase " + qb::Quote(phase));
    g.phase = GoalPhase::kPaused;
    g.armed = false;
    result = "goal paused; automatic continuation is disarmed until update_goal action resume";
    event = "paused";
  } else if (u.action == "resume") {
    // Resuming a working goal is allowed because DisarmAfterResume leaves the phase at working
    // with armed off. The round count is not reset, so a goal at 10 of 10 gets no further round
    // until an edit raises its limit.
    if (g.phase != GoalPhase::kWorking && g.phase != GoalPhase::kPaused) {
      return Fail("cannot resume a goal in phase " + qb::Quote(phase));
    }
    g.phase = GoalPhase::kWorking;
    g.armed = true;
    result = "goal rearmed; automatic continuation will proceed toward the objective";
    event = "resumed/armed";
  } else if (u.action == "complete") {
    if (g.phase == GoalPhase::kComplete) return Fail("goal is already complete");
    g.phase = GoalPhase::kComplete;
    g.armed = false;
    result = "goal marked complete; no further automatic continuation";
    event = "complete";
  } else if (u.action == "blocked") {
    std::string reason = Trimmed(u.blocked_reason);
    if (reason.empty()) return Fail("blocked_reason is required with action blocked");
    // StartRound counts a round before it runs, so with a minimum of 3 this check first passes
    // during the third continuation round. The human turn that starts RunAutoGoal is not counted.
    if (g.rounds_completed < kMinBlockedRounds) {
      return Fail("blocked is rejected before the minimum of " + std::to_string(kMinBlockedRounds) +
                  " completed goal rounds (now " + std::to_string(g.rounds_completed) +
                  "); the same blocking condition must persist across rounds — keep working other angles meanwhile");
    }
    g.phase = GoalPhase::kBlocked;
    g.armed = false;
    g.blocked_reason = reason;
    result = "goal marked blocked; report the concrete blocking condition to the user in your final answer";
    event = "blocked: " + OneLine(reason, 80);
  } else {
    return Fail("unknown action " + qb::Quote(u.action) + " (use edit|pause|resume|complete|blocked)");
  }
  ++g.revision;
  return std::pair{result, event};
}

// The test and the count happen under one lock, so two callers cannot be given the same round.
// With a limit of 2, successive calls give (1, 2), (2, 2) and then nothing. Reaching the limit
// changes neither phase nor armed, so raising it by an edit is enough to let the goal go on.
std::optional<std::tuple<int, int, std::string>> GoalState::StartRound() {
  MutexLock lock(&mu_);
  if (!cur_ || !cur_->armed || cur_->phase != GoalPhase::kWorking || cur_->rounds_completed >= cur_->round_limit) {
    return std::nullopt;
  }
  ++cur_->rounds_completed;
  return std::tuple{cur_->rounds_completed, cur_->round_limit, cur_->objective};
}

namespace {

// Arguments of the goal tools are plain JSON: an empty text is an error.
qb::Result<qb::Json> ParseArgs(std::string_view args) {
  auto j = qb::JsonParse(args);
  if (!j) return Fail(qb::Error::Wrap("invalid arguments", j.error()));
  // Valid JSON such as [] or 3 parses without error, so the shape is checked separately before
  // Read looks up keys.
  if (!j->is_object()) return Fail("invalid arguments: json: want object");
  return j;
}

// Stops at the first key that fails. Outputs listed earlier may already be filled by then, so
// callers must drop them on error, as both handlers below do.
qb::Status Read(const qb::Json& obj, std::initializer_list<std::pair<std::string_view, std::string*>> texts,
                std::initializer_list<std::pair<std::string_view, std::int64_t*>> ints) {
  for (auto [key, out] : texts) {
    if (auto st = qb::JsonGet(obj, key, *out); !st) return Fail(qb::Error::Wrap("invalid arguments", st.error()));
  }
  for (auto [key, out] : ints) {
    if (auto st = qb::JsonGet(obj, key, *out); !st) return Fail(qb::Error::Wrap("invalid arguments", st.error()));
  }
  return qb::Ok();
}

}  // namespace

// The handlers share ownership of the goal state, but root and mgr are captured as raw pointers
// and must outlive every call made through the registry.
void RegisterGoalTools(tools::Registry& registry, Agent* root, const Manager* mgr, std::shared_ptr<GoalState> goals) {
  registry.Register("create_goal", [root, mgr, goals](const qb::Context&, std::string_view args) -> qb::Result<tools::Result> {
    auto j = ParseArgs(args);
    if (!j) return Fail(j.error());
    std::string objective;
    std::int64_t rounds = 0;
    if (auto st = Read(*j, {{"objective", &objective}}, {{"max_goal_rounds", &rounds}}); !st) return Fail(st.error());
    if (qb::TrimSpace(objective).empty()) return Fail("objective is required");
    // Tested on each call rather than at registration, because the same agent runs both human
    // turns and automatic continuation rounds.
    if (!IsHumanTurn(*root, mgr)) {
      return Fail("create_goal is rejected for non-human or subagent authority; goals belong to the direct human "
                  "conversation");
    }
    auto g = goals->Create(objective, rounds);
    if (!g) return Fail(g.error());
    root->Emit("goal", "created: " + OneLine(g->objective, 80));
    return tools::TextResult("goal created:\n\n{goal_id: " + qb::Quote(g->id) + ", revision: " +
                             std::to_string(g->revision) + ", objective: " + qb::Quote(g->objective) +
                             ", phase: " + qb::Quote(GoalPhaseText(g->phase)) + ", round_limit: " +
                             std::to_string(g->round_limit) +
                             "}\n\nuse get_goal before update_goal and copy the exact goal_id and revision; mark "
                             "complete only when the objective is actually achieved");
  });
  registry.Register("get_goal", [goals](const qb::Context&, std::string_view) -> qb::Result<tools::Result> {
    std::string json = goals->Marshal();
    // A goal's JSON is at least an object, so empty text can only mean that there is no goal.
    if (json.empty()) {
      return tools::TextResult("no goal exists in this session; create one with create_goal when the direct human "
                               "request is a long-running objective");
    }
    return tools::TextResult(std::move(json));
  });
  // There is no human-turn check as in create_goal: the continuation prompt asks the model to
  // report complete or blocked from within an automatic round.
  registry.Register("update_goal", [root, goals](const qb::Context&, std::string_view args) -> qb::Result<tools::Result> {
    auto j = ParseArgs(args);
    if (!j) return Fail(j.error());
    GoalState::Update u;
    if (auto st = Read(*j, {{"goal_id", &u.goal_id}, {"action", &u.action}, {"objective", &u.objective},
                            {"blocked_reason", &u.blocked_reason}},
                       {{"revision", &u.revision}, {"max_goal_rounds", &u.max_rounds}});
        !st) {
      return Fail(st.error());
    }
    auto done = goals->Apply(u);
    if (!done) return Fail(done.error());
    root->Emit("goal", done->second);
    return tools::TextResult(std::move(done->first));
  });
}

qb::Result<std::string> RunAutoGoal(Agent& agent, GoalState* goals, const qb::Context& ctx, std::string text) {
  auto answer = agent.RunAs(ctx, std::move(text), true);
  if (!answer) return Fail(answer.error());
  if (goals == nullptr) return answer;
  std::string last = std::move(*answer);
  for (;;) {
    // Comes before StartRound so that a cancel between turns does not use up a round.
    if (auto err = ctx.Err(); err) return Fail(*err);
    auto round = goals->StartRound();
    if (!round) return last;
    // These are copies made when the round was counted, so an objective edited during a round
    // shows up in the next round's prompt.
    auto [count, limit, objective] = *round;
    agent.Emit("goal", "continuation round " + std::to_string(count) + "/" + std::to_string(limit));
    std::string prompt = "(automatic goal continuation, round " + std::to_string(count) + " of " +
                         std::to_string(limit) +
                         " — this is not a new human message)\nContinue working toward the goal objective: " +
                         objective +
                         "\nCall get_goal first to refresh the exact id/revision; keep working autonomously, then "
                         "complete the goal with update_goal action complete when achieved, or blocked after the "
                         "condition persisted across rounds.";
    auto next = agent.RunAs(ctx, std::move(prompt), false);
    if (!next) {
      // A cancel may surface from RunAs as some other error, so the context's own error takes
      // precedence. The failed round stays counted, and nothing here disarms the goal.
      if (auto err = ctx.Err(); err) return Fail(*err);
      return Fail(next.error());
    }
    last = std::move(*next);
  }
}

}  // namespace harness::agent
