// The assistant's waits for the user: tool calls held for approval and questions of the
// agent, each answered from the page. A ReplySlot holds one answer; a wait ends with the
// answer or with the end of the stream's context, never by a time limit.
//
// Keys: an approval by a random key of its own (models reuse call ids such as "call_1" across
// streams, so a call id cannot say whose card the user answered), responders by stream id;
// an entry is removed only by the one who put it there.
//
// Thread safety: every method may be called from any thread. `mu_` guards both tables and
// is never held while an event is sent or a wait lasts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

namespace quillo::app {

// Room for one value; later offers are dropped.
template <typename T>
class ReplySlot {
 public:
  bool Offer(T v) {
    base::MutexLock lock(&mu_);
    if (value_) return false;
    value_ = std::move(v);
    cv_.SignalAll();
    return true;
  }
  // The value, or nullopt once `ctx` is done first.
  std::optional<T> Wait(const base::Context& ctx) {
    base::CancelCallback wake(ctx, [this] {
      base::MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    base::MutexLock lock(&mu_);
    cv_.Wait(&mu_, [&] {
      mu_.AssertHeld();
      return value_.has_value() || ctx.Done();
    });
    return value_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
};

// The questions of one chat stream: at most one waits at a time.
class AskResponder {
 public:
  // The answer, a dismissal as an error with its text, or the context's error.
  base::Result<std::string> Ask(const base::Context& ctx, const std::function<void()>& emit_question);
  void Answer(std::string text);
  void Dismiss(std::string reason);

 private:
  struct Reply {
    bool dismissed = false;
    std::string text;
  };
  void Deliver(Reply r);
  base::Mutex mu_;
  std::shared_ptr<ReplySlot<Reply>> waiting_ GUARDED_BY(mu_);
};

class AiWaits {
 public:
  using Approval = ReplySlot<bool>;

  struct PendingApproval {
    std::string key;  // what the page sends back to decide this wait, and only this one
    std::shared_ptr<Approval> slot;
  };
  PendingApproval AddApproval();
  void RemoveApproval(const std::string& key);
  // "no pending approval for this call" when no wait has that key; a decision for a wait
  // that already has one is dropped.
  base::Status Approve(const std::string& key, bool approved);

  // Null when a responder is already registered under the id.
  std::shared_ptr<AskResponder> AddAsker(const std::string& stream_id);
  void RemoveAsker(const std::string& stream_id, const std::shared_ptr<AskResponder>& r);
  std::shared_ptr<AskResponder> Asker(const std::string& stream_id);

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Approval>> approvals_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<AskResponder>> askers_ GUARDED_BY(mu_);
};

}  // namespace quillo::app
