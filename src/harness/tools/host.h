// How tools and the agent reach the user: approvals (a sandbox escalation, a plan, a tool
// call), questions and one-way progress notices. The embedding program implements Host;
// NoopHost answers without a user. PlanController and PlanModeEnterer connect the plan-mode
// tools to the agent, which implements both.
//
// Thread safety: Host operations may be called from any task of the agent, several at a
// time; an implementation that waits for a person must not hold the agent's or the
// registry's locks meanwhile. NoopHost is immutable after construction.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace harness::tools {

struct EscalationDecision {
  bool approved = false;
  std::string grant_dir;  // a folder allowed for good; empty for a one-time approval
};

// The answer to a plan, a tool call or the plan-mode question.
struct ApproveDecision {
  bool approved = false;
  std::string feedback;  // the user's words, may be empty
};

struct Option {
  std::string label;
  std::string description;
};

struct Question {
  std::string id;
  std::string question;
  std::string header;
  std::vector<Option> options;
  bool multi_select = false;
};

// Question id -> answer: a JSON string for free text or a single choice, a list of strings
// for a multi-select question.
using Answers = std::map<std::string, quillo::base::Json>;

// {"id","question","header"?,"options"?,"multi_select"?} as tool arguments carry them.
quillo::base::Json ToJson(const Question& q);
quillo::base::Status FromJson(const quillo::base::Json& j, Question& q);

// The answers as one compact JSON object, keys in ascending order.
quillo::base::Result<std::string> MarshalAnswers(const Answers& answers);

class Host {
 public:
  virtual ~Host() = default;
  // tool is "write", "edit" or "bash"; subject the absolute path or the command.
  virtual EscalationDecision ApproveEscalation(const quillo::base::Context& ctx, std::string_view tool,
                                               std::string_view subject, std::string_view permission,
                                               std::string_view reason) = 0;
  virtual ApproveDecision ApprovePlan(const quillo::base::Context& ctx, std::string_view plan) = 0;
  virtual ApproveDecision ApproveTool(const quillo::base::Context& ctx, std::string_view tool,
                                      std::string_view args) = 0;
  // An error means that nobody can answer.
  virtual quillo::base::Result<Answers> AskUser(const quillo::base::Context& ctx,
                                                const std::vector<Question>& questions) = 0;
  virtual void NotifyEvent(std::string_view kind, std::string_view text) = 0;
};

// A host that may ask the agent to pause at interactions instead of blocking.
class DeferredHost : public Host {
 public:
  virtual bool DeferInteractions() = 0;
};

// Returns the agent's current host, or nullptr.
using HostGetter = std::function<std::shared_ptr<Host>()>;

class NoopHost : public Host {
 public:
  using EventFn = std::function<void(std::string_view kind, std::string_view text)>;
  explicit NoopHost(bool auto_approve = false, EventFn on_event = nullptr)
      : auto_approve_(auto_approve), on_event_(std::move(on_event)) {}

  EscalationDecision ApproveEscalation(const quillo::base::Context&, std::string_view, std::string_view,
                                       std::string_view, std::string_view) override;
  ApproveDecision ApprovePlan(const quillo::base::Context&, std::string_view) override;
  ApproveDecision ApproveTool(const quillo::base::Context&, std::string_view, std::string_view) override;
  quillo::base::Result<Answers> AskUser(const quillo::base::Context&, const std::vector<Question>&) override;
  void NotifyEvent(std::string_view kind, std::string_view text) override;

 private:
  const bool auto_approve_;
  const EventFn on_event_;
};

class PlanController {
 public:
  virtual ~PlanController() = default;
  virtual bool InPlanMode() = 0;
  virtual ApproveDecision SubmitPlan(const quillo::base::Context& ctx, std::string_view plan) = 0;
};

// Implemented by controllers that can switch into plan mode mid-session.
class PlanModeEnterer {
 public:
  virtual ~PlanModeEnterer() = default;
  virtual ApproveDecision RequestEnterPlanMode(const quillo::base::Context& ctx, std::string_view reason) = 0;
};

}  // namespace harness::tools
