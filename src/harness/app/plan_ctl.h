// The plan controller of one agent: whether it is in plan mode, the plan handed to its
// host for approval (which ends plan mode when approved), and the question that lets the
// model switch into plan mode.
//
// Thread safety: any thread; it holds no lock while the host asks the user. The agent must
// outlive the controller's calls (the harness owns both).
#pragma once

#include "harness/agent/agent.h"
#include "harness/tools/host.h"

namespace harness::app {

class PlanCtl : public tools::PlanController, public tools::PlanModeEnterer {
 public:
  explicit PlanCtl(agent::Agent* agent) : agent_(agent) {}

  bool InPlanMode() override { return agent_->InPlanMode(); }
  tools::ApproveDecision SubmitPlan(const quillo::base::Context& ctx, std::string_view plan) override;
  tools::ApproveDecision RequestEnterPlanMode(const quillo::base::Context& ctx, std::string_view reason) override;

 private:
  agent::Agent* agent_;
};

}  // namespace harness::app
