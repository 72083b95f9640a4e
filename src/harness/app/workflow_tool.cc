/*
 * Binds the script runner to one agent: a sub-agent's text or error goes back to the script, and
 * emitted events go to the agent.
 */
#include "harness/app/workflow_tool.h"

#include "harness/js/workflow.h"

namespace harness::app {

namespace qb = quillo::base;

void RegisterWorkflow(tools::Registry& registry, agent::Agent* agent, agent::Manager* mgr) {
  js::WorkflowOptions hooks{
      .run_agent = [agent, mgr](const qb::Context& ctx, const std::string& label,
                                const std::string& prompt) -> qb::Result<std::string> {
        auto run = mgr->Subagent(ctx, *agent, label, prompt, false);
        if (!run) return qb::Fail(run.error());
        return std::move(run->text);
      },
      .emit = [agent](std::string_view kind, std::string_view text) { agent->Emit(kind, text); },
  };
  // The handler owns the hooks, since it runs after this function has returned and its local is
  // gone.
  registry.Register("workflow", [hooks = std::move(hooks)](const qb::Context& ctx, std::string_view args) {
    return js::RunWorkflow(ctx, hooks, args);
  });
}

}  // namespace harness::app
