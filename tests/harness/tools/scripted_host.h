// A Host whose answers the test sets and whose calls it records.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "harness/tools/host.h"

namespace harness::tools::testing {

// Tools may call the host from several threads, so one mutex guards the record of calls. The
// public answer fields are read under that mutex but set by the test without it, so set them
// before the tools run.
class ScriptedHost : public Host {
 public:
  struct Escalation {
    std::string tool, subject, permission, reason;
  };

  EscalationDecision escalation;
  ApproveDecision plan;
  // Tool calls are approved unless a test says otherwise.
  ApproveDecision tool{true, ""};
  // Holds an empty set of answers by default; a test can store an error instead to make AskUser
  // fail.
  quillo::base::Result<Answers> answers = Answers{};

  EscalationDecision ApproveEscalation(const quillo::base::Context&, std::string_view tool, std::string_view subject,
                                       std::string_view permission, std::string_view reason) override {
    std::lock_guard lock(mu_);
    // The arguments are views that may not outlive the call, so the record keeps its own strings.
    escalations_.push_back({std::string(tool), std::string(subject), std::string(permission), std::string(reason)});
    return escalation;
  }
  ApproveDecision ApprovePlan(const quillo::base::Context&, std::string_view p) override {
    std::lock_guard lock(mu_);
    plans_.emplace_back(p);
    return plan;
  }
  ApproveDecision ApproveTool(const quillo::base::Context&, std::string_view name, std::string_view args) override {
    std::lock_guard lock(mu_);
    tool_calls_.emplace_back(name, args);
    return tool;
  }
  quillo::base::Result<Answers> AskUser(const quillo::base::Context&, const std::vector<Question>& qs) override {
    std::lock_guard lock(mu_);
    asked_.push_back(qs);
    return answers;
  }
  // Events are dropped and leave no record, so tests can't check them through this host.
  void NotifyEvent(std::string_view, std::string_view) override {}

  // Like the other getters, it returns a copy made under the lock, so a test can go through it
  // while further calls are recorded.
  std::vector<Escalation> escalations() {
    std::lock_guard lock(mu_);
    return escalations_;
  }
  std::vector<std::vector<Question>> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }
  std::vector<std::pair<std::string, std::string>> tool_calls() {
    std::lock_guard lock(mu_);
    return tool_calls_;
  }
  std::vector<std::string> plans() {
    std::lock_guard lock(mu_);
    return plans_;
  }

 private:
  std::mutex mu_;
  std::vector<Escalation> escalations_;
  std::vector<std::vector<Question>> asked_;
  std::vector<std::string> plans_;
  std::vector<std::pair<std::string, std::string>> tool_calls_;
};

}  // namespace harness::tools::testing
