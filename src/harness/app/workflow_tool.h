// The "workflow" tool of one agent: the script runner bound to the agent that calls it
// (the parent of the script's sub-agents and the target of its "phase" events) and the
// harness's sub-agent manager.
//
// Thread safety: the handler may run from any thread, several calls at once; the agent
// and the manager must outlive the agent's turns (the harness owns them).
#pragma once

#include "harness/agent/agent.h"
#include "harness/agent/subagents.h"
#include "harness/tools/registry.h"

namespace harness::app {

void RegisterWorkflow(tools::Registry& registry, agent::Agent* agent, agent::Manager* mgr);

}  // namespace harness::app
