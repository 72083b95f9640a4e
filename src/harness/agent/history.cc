// History shaping: stored tool results, the per-step request copy, image withdrawal,
// rollback of an unanswered user message, reset and restore.
#include <map>

#include "harness/agent/agent.h"
#include "harness/agent/prompt.h"

namespace harness::agent {

using llm::Message;

namespace {

constexpr std::string_view kOmitted = "(tool result omitted)";
constexpr std::string_view kImageOnly = "(image-only result; the image is attached in the next message)";
constexpr std::string_view kImageRejected = "[image omitted: this model endpoint rejected image input]";

// Tool messages are not put to this test, since an empty tool result still answers its call.
bool Empty(const Message& m) { return m.content.empty() && m.content_parts.empty() && m.tool_calls.empty(); }

}  // namespace

// Puts exactly one tool message per call directly behind each assistant message, in call order,
// because chat endpoints reject calls without matching results. For calls a and b followed by b's
// result and a user message, the output is a's omitted marker, b's result, then the user message.
std::vector<Message> CanonicalizeToolResults(const std::vector<Message>& messages) {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (std::size_t i = 0; i < messages.size();) {
    const Message& m = messages[i];
    out.push_back(m);
    ++i;
    if (m.role != "assistant" || m.tool_calls.empty()) continue;
    std::map<std::string, const Message*> results;
    std::vector<const Message*> aside;
    for (; i < messages.size() && messages[i].role != "assistant"; ++i) {
      if (messages[i].role == "tool") {
        // The first result for an id wins. Later duplicates, and results whose id matches no call
        // of this message, do not reach the output.
        results.try_emplace(messages[i].tool_call_id, &messages[i]);
      } else {
        aside.push_back(&messages[i]);
      }
    }
    for (const auto& call : m.tool_calls) {
      auto it = results.find(call.id);
      if (it != results.end()) {
        out.push_back(*it->second);
      } else {
        out.push_back(Message{.role = "tool", .content = std::string(kOmitted), .tool_call_id = call.id,
                              .name = call.function.name});
      }
    }
    for (const Message* a : aside) out.push_back(*a);
  }
  return out;
}

// The caller must hold mu_. The filtering works on a copy, so history_ keeps its empty messages
// and its original order.
std::vector<Message> Agent::RequestHistoryLocked() const {
  std::vector<Message> copy;
  copy.reserve(history_.size());
  for (const auto& m : history_) {
    if ((m.role == "user" || m.role == "assistant") && Empty(m)) continue;
    copy.push_back(m);
  }
  return CanonicalizeToolResults(copy);
}

// Images travel in a separate user message behind the textual tool result. When one assistant
// message made several calls, that user message can land between two results;
// CanonicalizeToolResults moves it behind them in the request copy.
void Agent::AppendToolResult(const llm::ToolCall& call, const std::string& text, const std::vector<tools::Image>& images) {
  quillo::base::MutexLock lock(&mu_);
  Message result{.role = "tool", .content = text, .tool_call_id = call.id, .name = call.function.name};
  if (images.empty()) {
    history_.push_back(std::move(result));
    return;
  }
  if (text.empty()) result.content = std::string(kImageOnly);
  history_.push_back(std::move(result));
  Message pictures{.role = "user"};
  pictures.content_parts.push_back(llm::TextPart("[tool result: " + call.function.name + "] " + text));
  for (const auto& img : images) pictures.content_parts.push_back(llm::ImagePart(img.mime, img.b64));
  history_.push_back(std::move(pictures));
}

// Returns true only if an image was removed, so a second call on the same history returns false.
// However many images a message held, it gets one note: text plus two images becomes text plus the
// note.
bool Agent::DegradeImages() {
  quillo::base::MutexLock lock(&mu_);
  bool changed = false;
  for (auto& m : history_) {
    if (m.content_parts.empty()) continue;
    std::vector<llm::Part> kept;
    for (const auto& p : m.content_parts) {
      if (p.type != "image_url") kept.push_back(p);
    }
    if (kept.size() == m.content_parts.size()) continue;
    changed = true;
    kept.push_back(llm::TextPart(std::string(kImageRejected)));
    // Only the note is left, so the message held nothing but images and goes back to plain text
    // content.
    if (kept.size() == 1) {
      m.content_parts.clear();
      m.content = std::string(kImageRejected);
    } else {
      m.content_parts = std::move(kept);
    }
  }
  return changed;
}

void Agent::RollbackOrphanUser(const Message& user) {
  quillo::base::MutexLock lock(&mu_);
  if (history_.empty()) return;
  const Message& last = history_.back();
  // Looks at the last message alone: once anything has been appended after the user message,
  // nothing is removed.
  if (last.role == "user" && last.content == user.content && last.content_parts.size() == user.content_parts.size()) {
    history_.pop_back();
  }
}

std::vector<Message> Agent::History() const {
  quillo::base::MutexLock lock(&mu_);
  return history_;
}

void Agent::Restore(std::vector<Message> messages) { RestoreFull(std::move(messages), ""); }

void Agent::RestoreFull(std::vector<Message> messages, std::string system) {
  // An empty list is a no-op, so the system text passed with it is ignored too.
  if (messages.empty()) return;
  quillo::base::MutexLock lock(&mu_);
  if (!system.empty()) system_ = std::move(system);
  std::vector<Message> next;
  next.reserve(messages.size() + 1);
  next.push_back(Message{.role = "system", .content = system_});
  for (auto& m : messages) {
    // Stored system messages are dropped because the current system_ already stands at the front.
    if (m.role != "system") next.push_back(std::move(m));
  }
  history_ = std::move(next);
}

void Agent::Reset() {
  {
    quillo::base::MutexLock lock(&mu_);
    history_.assign(1, Message{.role = "system", .content = system_});
  }
  // Runs after the lock is released, so the callback may call back into the agent.
  if (todo_reset_) todo_reset_();
}

void Agent::SetSystemText(std::string text) {
  if (text.empty()) return;
  quillo::base::MutexLock lock(&mu_);
  system_ = std::move(text);
  // Reset and RestoreFull rebuild the first message from system_, so both copies have to change
  // together.
  if (!history_.empty() && history_.front().role == "system") history_.front().content = system_;
}

void Agent::UpdateModelIdentity(std::string_view model) {
  if (model.empty()) return;
  quillo::base::MutexLock lock(&mu_);
  std::string next = RewriteModelIdentity(system_, model);
  // RewriteModelIdentity returns its input unchanged when the model sentence is absent, and then
  // nothing is written.
  if (next == system_) return;
  system_ = std::move(next);
  if (!history_.empty() && history_.front().role == "system") history_.front().content = system_;
}

}  // namespace harness::agent
