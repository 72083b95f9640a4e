/*
 * Parks a tool call or a question until the user's reply arrives from another thread. The waiting
 * side registers a slot under mu_; the replying side finds it under the same lock and offers its
 * value after letting the lock go. Shared pointers keep a slot alive for whichever side still uses
 * it.
 */
#include "app/ai/ai_waits.h"

#include "base/ids.h"

namespace quillo::app {

base::Result<std::string> AskResponder::Ask(const base::Context& ctx, const std::function<void()>& emit_question) {
  auto slot = std::make_shared<ReplySlot<Reply>>();
  {
    // The slot is in place before the question goes out, so a reply that comes while emit_question
    // still runs is not lost.
    base::MutexLock lock(&mu_);
    waiting_ = slot;
  }
  emit_question();
  std::optional<Reply> got = slot->Wait(ctx);
  {
    base::MutexLock lock(&mu_);
    // A later Ask may have put its own slot here meanwhile; clearing that one would lose its
    // answer.
    if (waiting_ == slot) waiting_.reset();
  }
  if (!got) return base::Fail(ctx.Err().value_or(base::kCanceled));
  if (got->dismissed) return base::Fail(got->text);
  return got->text;
}

void AskResponder::Deliver(Reply r) {
  std::shared_ptr<ReplySlot<Reply>> slot;
  {
    base::MutexLock lock(&mu_);
    // Taking the slot out makes a second reply find nothing, so it is dropped.
    slot = std::move(waiting_);
    waiting_.reset();
  }
  if (slot) slot->Offer(std::move(r));
}

void AskResponder::Answer(std::string text) { Deliver({false, std::move(text)}); }
void AskResponder::Dismiss(std::string reason) { Deliver({true, std::move(reason)}); }

AiWaits::PendingApproval AiWaits::AddApproval() {
  PendingApproval p{base::NewUuid(), std::make_shared<Approval>()};
  base::MutexLock lock(&mu_);
  approvals_[p.key] = p.slot;
  return p;
}

void AiWaits::RemoveApproval(const std::string& key) {
  base::MutexLock lock(&mu_);
  approvals_.erase(key);
}

base::Status AiWaits::Approve(const std::string& key, bool approved) {
  std::shared_ptr<Approval> a;
  {
    base::MutexLock lock(&mu_);
    auto it = approvals_.find(key);
    if (it != approvals_.end()) a = it->second;
  }
  if (a == nullptr) return base::Fail("no pending approval for this call");
  a->Offer(approved);
  return base::Ok();
}

std::shared_ptr<AskResponder> AiWaits::AddAsker(const std::string& stream_id) {
  auto r = std::make_shared<AskResponder>();
  base::MutexLock lock(&mu_);
  if (!askers_.emplace(stream_id, r).second) return nullptr;
  return r;
}

void AiWaits::RemoveAsker(const std::string& stream_id, const std::shared_ptr<AskResponder>& r) {
  base::MutexLock lock(&mu_);
  auto it = askers_.find(stream_id);
  if (it != askers_.end() && it->second == r) askers_.erase(it);
}

std::shared_ptr<AskResponder> AiWaits::Asker(const std::string& stream_id) {
  base::MutexLock lock(&mu_);
  auto it = askers_.find(stream_id);
  return it == askers_.end() ? nullptr : it->second;
}

}  // namespace quillo::app
