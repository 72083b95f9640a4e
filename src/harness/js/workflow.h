// The "workflow" tool: runs a script of the script language that coordinates sub-agents
// through the host functions agent, pipeline, parallel, phase and log, and answers with
// the script's returned value as JSON.
//
// The tool reaches its agent only through WorkflowOptions (run one foreground sub-agent,
// emit an event; the two limits), so the harness plugs it into any agent and tests can drive it alone.
// Per call: at most 8 sub-agents run at once (agent calls take a budget slot, then wait in
// order on the run's pool of 8) and at most 64 agent calls take a slot; pipeline items and
// parallel functions run on the calling task helped by one pool of 8 threads per run. The run is tied to the call's
// context: a cancel stops the script at its next step and cancels the sub-agents, and
// sub-agents still running when the call returns are cancelled.
//
// Thread safety: RunWorkflow may be called from any thread, several calls at once; the
// hooks are called from the run's tasks concurrently.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/result.h"

namespace harness::js {

inline constexpr int kWorkflowConcurrentAgents = 8;
inline constexpr int kWorkflowAgentBudget = 64;

struct WorkflowOptions {
  // Runs one foreground sub-agent of the calling agent under `ctx` and gives its final
  // answer; an error when it failed (depth limit, model error, interruption).
  std::function<quillo::base::Result<std::string>(const quillo::base::Context& ctx, const std::string& label,
                                                  const std::string& prompt)>
      run_agent;
  // Emits an agent event ("phase") on the calling agent.
  std::function<void(std::string_view kind, std::string_view text)> emit;
  int max_agents_at_once = kWorkflowConcurrentAgents;
  int agent_budget = kWorkflowAgentBudget;
};

// One call of the tool with its JSON arguments {script, meta, args}.
quillo::base::Result<tools::Result> RunWorkflow(const quillo::base::Context& ctx, const WorkflowOptions& hooks,
                                                std::string_view args);

}  // namespace harness::js
