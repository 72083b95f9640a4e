// The console's interaction host: asks the person at the terminal to approve tool calls,
// sandbox escalations and plans, and to answer the model's questions, by printing a prompt
// on standard output and reading one line from standard input. Approvals ask only when
// automatic approval is off and both standard output (when the host was made) and standard
// input (at the moment of asking) are terminals; otherwise they answer with AutoApprove.
//
// Thread safety: every call may come from any task (sub-agents route through the root's
// host); the keyboard (keyboard.h) lets one prompt at a time print and read.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "harness/tools/host.h"

namespace harness::term {

// Prints a prompt and reads one line (without its line feed); nullopt when input ended
// before any character or the prompt was cut short.
using AskFn = std::function<std::optional<std::string>(std::string_view prompt)>;

class TaskHost : public tools::Host {
 public:
  // `ask` defaults to a prompt of the process's keyboard; `stdin_tty` to isatty(0) at each
  // prompt.
  explicit TaskHost(bool auto_approve, AskFn ask = nullptr, std::function<bool()> stdin_tty = nullptr);

  tools::EscalationDecision ApproveEscalation(const quillo::base::Context& ctx, std::string_view tool,
                                              std::string_view subject, std::string_view permission,
                                              std::string_view reason) override;
  tools::ApproveDecision ApprovePlan(const quillo::base::Context& ctx, std::string_view plan) override;
  tools::ApproveDecision ApproveTool(const quillo::base::Context& ctx, std::string_view tool,
                                     std::string_view args) override;
  quillo::base::Result<tools::Answers> AskUser(const quillo::base::Context& ctx,
                                               const std::vector<tools::Question>& questions) override;
  void NotifyEvent(std::string_view, std::string_view) override {}

  // Tests make the host with a known terminal state.
  void SetTtyOut(bool on) { tty_out_ = on; }

 private:
  bool Asking() const;
  std::string Answer(std::string_view prompt) const;

  const bool auto_approve_;
  bool tty_out_;
  AskFn ask_;
  std::function<bool()> stdin_tty_;
};

// The answer to one question with options, by the console's option rules.
quillo::base::Json ChooseOption(const tools::Question& q, const std::string& line);

}  // namespace harness::term
