// The conversation's one long-running objective (a goal), its three tools ("create_goal",
// "get_goal", "update_goal") and the automatic continuation rounds that keep the root agent
// working on it (RunAutoGoal). The goal lives in memory for the harness's life.
//
// Thread safety: every GoalState method may be called from any thread; the goal lock is
// taken once per operation, never held across a model call or an event (events are raised
// after it is released), and readers get copies.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "harness/agent/agent.h"
#include "harness/agent/subagents.h"
#include "harness/tools/registry.h"

namespace harness::agent {

enum class GoalPhase { kWorking, kPaused, kBlocked, kComplete };
std::string_view GoalPhaseText(GoalPhase p);

struct Goal {
  std::string id{};
  std::string objective{};
  int revision = 1;
  GoalPhase phase = GoalPhase::kWorking;
  int rounds_completed = 0;
  int round_limit = 10;
  std::string blocked_reason{};
  bool armed = true;
  std::string created_at{};  // RFC 3339, local time, whole seconds

  // Two-space indented JSON, keys in field order.
  std::string Json() const;
};

inline constexpr int kMinBlockedRounds = 3;

class GoalState {
 public:
  std::optional<Goal> Snapshot() const EXCLUDES(mu_);
  // The goal when it is working.
  std::optional<Goal> Active() const EXCLUDES(mu_);
  // Clears the armed flag of a working goal (a restored or new conversation).
  void DisarmAfterResume() EXCLUDES(mu_);
  // The goal's JSON, or empty without a goal.
  std::string Marshal() const EXCLUDES(mu_);
  quillo::base::Result<Goal> Create(std::string_view objective, std::int64_t round_limit) EXCLUDES(mu_);

  // One update_goal action; gives (result text, event text) or the refusal.
  struct Update {
    std::string goal_id{};
    std::int64_t revision = 0;
    std::string action{};
    std::string objective{};
    std::int64_t max_rounds = 0;
    std::string blocked_reason{};
  };
  quillo::base::Result<std::pair<std::string, std::string>> Apply(const Update& u) EXCLUDES(mu_);

  // Counts one continuation round when the goal may have another: (count, limit, objective).
  std::optional<std::tuple<int, int, std::string>> StartRound() EXCLUDES(mu_);

 private:
  mutable quillo::base::Mutex mu_;
  std::optional<Goal> cur_ GUARDED_BY(mu_);
  int seq_ GUARDED_BY(mu_) = 0;
};

// Registers the three goal tools for the root agent; events go to `root`.
void RegisterGoalTools(tools::Registry& registry, Agent* root, const Manager* mgr,
                       std::shared_ptr<GoalState> goals);

// Runs `text` as a human turn, then continuation rounds while the goal is armed, working
// and under its round limit. A cancel ends it with the context's error. `goals` may be null
// (a sub-agent): then only the human turn runs.
quillo::base::Result<std::string> RunAutoGoal(Agent& agent, GoalState* goals, const quillo::base::Context& ctx,
                                              std::string text);

}  // namespace harness::agent
