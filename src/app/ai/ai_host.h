// ConvHost: how a conversation's agent reaches the user. Tool approvals in review mode and
// questions become page round trips on the conversation's current chat stream; escalations
// and plans are refused at once (the desktop offers neither); notices are dropped.
// ReviewGateRequired is the rule that picks the tool calls that need consent.
//
// Thread safety: ConvHost holds only references that outlive it; its operations run on the
// agent's tasks and block while the user decides, holding no lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/tools/host.h"

namespace quillo::app {

class AiAPI;
class AiConv;

// The statement's first word is one the review gate lets through unreviewed (SELECT, WITH…).
bool ReadOnlyStatement(std::string_view sql);

// True when the call needs the user's consent in review mode (plug-in tools aside).
bool ReviewGateRequired(std::string_view tool, std::string_view args);

class ConvHost : public harness::tools::Host {
 public:
  ConvHost(AiAPI& api, AiConv& conv) : api_(api), conv_(conv) {}

  harness::tools::EscalationDecision ApproveEscalation(const base::Context&, std::string_view, std::string_view,
                                                       std::string_view, std::string_view) override;
  harness::tools::ApproveDecision ApprovePlan(const base::Context&, std::string_view) override;
  harness::tools::ApproveDecision ApproveTool(const base::Context& ctx, std::string_view tool,
                                              std::string_view args) override;
  base::Result<harness::tools::Answers> AskUser(const base::Context& ctx,
                                                const std::vector<harness::tools::Question>& questions) override;
  void NotifyEvent(std::string_view, std::string_view) override {}

 private:
  AiAPI& api_;
  AiConv& conv_;
};

}  // namespace quillo::app
