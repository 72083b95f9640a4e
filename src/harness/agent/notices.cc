// Notices, background waits, pauses and resume.
#include <map>
#include <set>
#include <thread>

#include "harness/agent/agent.h"

namespace harness::agent {

using llm::Message;
using llm::ToolCall;
using quillo::base::Context;
using quillo::base::Error;
using quillo::base::Fail;
using quillo::base::Status;

const Error kResumeInputError("resume input error");

// The notice is queued in either case; an idle agent's callback gets its own copy, and the queued
// one stays until DrainNotices. The callback runs on a detached thread, so it neither blocks the
// caller nor runs under mu_.
void Agent::EnqueueNotice(std::string text) {
  bool idle = false;
  {
    quillo::base::MutexLock lock(&mu_);
    notices_.push_back(text);
    idle = !running_;
  }
  if (idle && on_idle_notice_) {
    std::thread([fn = on_idle_notice_, text = std::move(text)]() mutable { fn(std::move(text)); }).detach();
  }
}

std::vector<std::string> Agent::DrainNotices() {
  quillo::base::MutexLock lock(&mu_);
  std::vector<std::string> out;
  out.swap(notices_);
  return out;
}

bool Agent::HasBusyBackground() const {
  if (jobs_active_ && jobs_active_() > 0) return true;
  return busy_descendants_ && busy_descendants_();
}

// Polls every 100 ms without holding mu_, so notices can arrive meanwhile. The deadline is tested
// before each sleep, which lets the wait overshoot: with 250 ms and work that stays busy, it
// sleeps three times and returns after about 300 ms. A zero or negative duration just drains.
std::vector<std::string> Agent::RunAndWaitBackground(std::chrono::milliseconds d) {
  auto deadline = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < deadline && HasBusyBackground()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return DrainNotices();
}

// The caller must hold mu_. Only the newest assistant message with tool calls is examined; if it
// made calls a and b and a has a tool message, the result is b alone.
std::vector<ToolCall> Agent::PausedCallsLocked() const {
  for (auto it = history_.rbegin(); it != history_.rend(); ++it) {
    if (it->role != "assistant" || it->tool_calls.empty()) continue;
    std::set<std::string> answered;
    // The base of a reverse iterator points one past the element it names, so this scan starts
    // right behind the assistant message.
    for (auto after = it.base(); after != history_.end(); ++after) {
      if (after->role == "tool") answered.insert(after->tool_call_id);
    }
    std::vector<ToolCall> open;
    for (const auto& c : it->tool_calls) {
      if (!answered.contains(c.id)) open.push_back(c);
    }
    return open;
  }
  return {};
}

bool Agent::HasPausedCalls() const {
  quillo::base::MutexLock lock(&mu_);
  // During a run, unanswered calls are simply still being executed, not paused.
  if (running_) return false;
  return !PausedCallsLocked().empty();
}

// An empty result means the call is to be executed now. Client functions are deferred whatever the
// host, while questions and approvals need a host that defers interactions.
std::optional<PauseCall> Agent::DeferCall(const ToolCall& call, const std::string& event_id) {
  auto* deferring = dynamic_cast<tools::DeferredHost*>(host_.get());
  bool defer = deferring != nullptr && deferring->DeferInteractions();
  std::string kind;
  if (defer && call.Name() == "ask_user_question") {
    kind = "question";
  } else if (reg_->IsClient(call.Name())) {
    kind = "function";
  } else if (defer && Reviewing()) {
    kind = "tool_approval";
  } else {
    return std::nullopt;
  }
  return PauseCall{.call_id = event_id, .name = call.Name(), .arguments = call.Arguments(), .kind = kind};
}

// Every paused call must have an input before any of them is handled, so a missing one is refused
// with the history untouched. The lock covers only the lookup, because AppendToolResult takes mu_
// itself.
Status Agent::ApplyResume(const Context& ctx, const std::vector<ResumeInput>& inputs) {
  std::vector<ToolCall> paused;
  {
    quillo::base::MutexLock lock(&mu_);
    paused = PausedCallsLocked();
  }
  if (paused.empty()) return Fail(Error::Wrapping(kResumeInputError.message() + ": no paused tool calls to resume", kResumeInputError));
  std::map<std::string, const ResumeInput*> filed;
  // The map points into inputs, which outlives it. If two inputs carry the same id, the later one
  // wins.
  for (const auto& in : inputs) filed[in.call_id] = &in;
  // With one paused call and one input there is no ambiguity, so the id may be left empty.
  if (inputs.size() == 1 && paused.size() == 1 && inputs[0].call_id.empty()) filed[paused[0].id] = &inputs[0];
  std::string missing;
  for (const auto& c : paused) {
    if (filed.contains(c.id)) continue;
    if (!missing.empty()) missing += ", ";
    missing += c.Name();
  }
  if (!missing.empty()) {
    return Fail(Error::Wrapping(kResumeInputError.message() + ": missing results for paused calls: " + missing,
                                kResumeInputError));
  }
  for (const auto& call : paused) {
    const ResumeInput& in = *filed[call.id];
    // The client test comes first, as in DeferCall. A paused call that is neither a client
    // function nor a question must have been waiting for approval.
    std::string kind = reg_->IsClient(call.Name())          ? "function"
                       : call.Name() == "ask_user_question" ? "question"
                                                            : "tool_approval";
    if (kind == "function") {
      std::string text = in.dismiss ? "[client tool] the caller dismissed this call without executing it; proceed "
                                      "without it or offer an alternative"
                                    : in.output;
      EmitResult(text);
      EmitToolEvent(ToolEvent{.call_id = call.id, .name = call.Name(), .status = ToolStatus::kDone, .input = call.Arguments(),
                              .output = text});
      AppendToolResult(call, text, {});
    } else if (kind == "question" && in.dismiss) {
      std::string text = "error: the user could not answer: dismissed by the caller; proceed with reasonable "
                         "assumptions and state them";
      EmitToolEvent(ToolEvent{.call_id = call.id, .name = call.Name(), .status = ToolStatus::kError, .input = call.Arguments(),
                              .output = text, .err = text});
      AppendToolResult(call, text, {});
    } else if (kind == "question") {
      auto json = tools::MarshalAnswers(in.answers);
      if (!json) return Fail(Error::Wrap("marshal answers", json.error()));
      EmitToolEvent(ToolEvent{.call_id = call.id, .name = call.Name(), .status = ToolStatus::kDone, .input = call.Arguments(),
                              .output = *json});
      AppendToolResult(call, *json, {});
    } else if (!in.approved || in.dismiss) {
      std::string text = DenialText(in.feedback);
      EmitResult(text);
      EmitToolEvent(ToolEvent{.call_id = call.id, .name = call.Name(), .status = ToolStatus::kDenied, .input = call.Arguments(),
                              .output = text});
      AppendToolResult(call, text, {});
    } else {
      // The one branch that runs a tool here; the others record a result that came from the caller
      // or a fixed text.
      ExecToolCall(ctx, call.id, call);
    }
  }
  return {};
}

}  // namespace harness::agent
