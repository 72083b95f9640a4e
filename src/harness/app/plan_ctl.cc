/*
 * Settles the agent's plan mode through its host: an approved plan switches the mode off, and the
 * matching answer to a question switches it on. Without a host neither call changes the mode. The
 * host is held by shared pointer during the wait, so it lives until the user has answered.
 */
#include "harness/app/plan_ctl.h"

#include "base/format.h"

namespace harness::app {

namespace qb = quillo::base;

namespace {

// These labels are both the options shown and the texts the answer is compared with, so their
// wording may change only here.
constexpr std::string_view kEnter = "进入计划模式";
constexpr std::string_view kGoOn = "直接执行";

}  // namespace

tools::ApproveDecision PlanCtl::SubmitPlan(const qb::Context& ctx, std::string_view plan) {
  std::shared_ptr<tools::Host> host = agent_->Host();
  if (host == nullptr) return {};
  tools::ApproveDecision d = host->ApprovePlan(ctx, plan);
  if (d.approved) agent_->SetPlanMode(false);
  return d;
}

tools::ApproveDecision PlanCtl::RequestEnterPlanMode(const qb::Context& ctx, std::string_view reason) {
  std::shared_ptr<tools::Host> host = agent_->Host();
  if (host == nullptr) return {.approved = false, .feedback = "no host available for approval"};
  tools::Question q{
      .id = "enter_plan_mode",
      .question = "模型请求进入计划模式，先只读调研再呈交实施计划供你审批。理由：\n" + std::string(reason),
      .header = "计划模式",
      .options = {{std::string(kEnter), "切换到计划模式：改动类工具被硬拦截，直到计划批准"},
                  {std::string(kGoOn), "不进入计划模式，按当前方式继续执行"}},
      .multi_select = false};
  auto answers = host->AskUser(ctx, {q});
  if (!answers) {
    return {.approved = false, .feedback = "no interactive user available (" + answers.error().message() + ")"};
  }
  std::string raw;
  if (auto it = answers->find("enter_plan_mode"); it != answers->end()) {
    if (it->second.is_array()) {
      if (!it->second.empty() && it->second[0].is_string()) raw = it->second[0].get<std::string>();
    } else if (it->second.is_string()) {
      raw = it->second.get<std::string>();
    }
  }
  std::string_view answer = qb::TrimSpace(raw);
  // A blank answer counts as going on without plan mode; text that matches neither label goes back
  // as feedback, untrimmed.
  if (answer.empty() || answer == kGoOn) return {};
  if (answer == kEnter) {
    agent_->SetPlanMode(true);
    return {.approved = true, .feedback = ""};
  }
  return {.approved = false, .feedback = raw};
}

}  // namespace harness::app
