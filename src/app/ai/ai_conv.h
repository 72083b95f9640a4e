// One assistant conversation (AiConv): its agent harness (made through the agent library's
// embedding front end), the session it is bound to, its model-client settings and its current
// chat stream; its host (ConvHost) answers the agent's approvals and questions through the
// page. AiHarnesses is the table of conversations by id.
//
// Thread safety: AiConv's `mu_` guards the current stream, its cancel function and the last
// reported call id, and is never held across a call out; `turn_done_` signals the end of a
// stream. AiHarnesses' `mu_` guards the table, the pending builds and the closing ids only: a
// harness is built and closed outside it (one build per id, later callers wait for it), so a
// slow set-up (the container probe) does not stall other conversations.
#pragma once

#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aitools/tool.h"
#include "app/ai/ai_parts.h"
#include "app/providers.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "harness/app/app.h"

namespace quillo::app {

class AiAPI;

// The 11 agent tools no desktop conversation gets, and the 9 a database chat also loses.
extern const std::vector<std::string> kDisabledAgentTools;
extern const std::vector<std::string> kDbChatDisabledTools;

class AiConv {
 public:
  AiConv(std::string id, std::string session, std::string db, std::string workspace, ClientSpec spec)
      : id_(std::move(id)), session_(std::move(session)), db_(std::move(db)), workspace_(std::move(workspace)),
        spec_(std::move(spec)) {}

  const std::string& id() const { return id_; }
  const std::string& workspace() const { return workspace_; }
  harness::app::App& front() const { return *front_; }

  // Replaces the root agent's client when the settings changed; the history stays.
  void EnsureClient(const ClientSpec& spec);

  // Makes the stream current; refused while another stream of this conversation runs.
  base::Status BeginStream(const std::string& stream_id, std::function<void()> cancel);
  // Clears the current stream when it is still `stream_id`; a new turn may begin from here.
  void EndStream(const std::string& stream_id);
  // The turn's task has sent its last event.
  void TurnEnded();
  std::string CurrentStream() const;
  void SetLastCall(const std::string& call_id);
  std::string LastCall() const;
  // Cancels the current stream.
  void Cancel();
  // Waits (bounded) until every turn's task has ended; false when one still runs.
  bool WaitTurns(std::chrono::milliseconds limit);

 private:
  friend class AiHarnesses;
  const std::string id_, session_, db_, workspace_;
  std::unique_ptr<harness::app::App> front_;  // set once, before the record is shared
  base::Mutex client_mu_;
  ClientSpec spec_ GUARDED_BY(client_mu_);

  mutable base::Mutex mu_;
  base::CondVar turn_done_;
  std::string stream_id_ GUARDED_BY(mu_);
  std::function<void()> cancel_ GUARDED_BY(mu_);
  std::string last_call_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;  // turns whose task has not ended
};

class AiHarnesses {
 public:
  AiHarnesses(const AiParts& parts, AiAPI& api) : parts_(parts), api_(api) {}
  // Waits for a Drop or CloseAll still under way (a shut-down step that gave up on one).
  ~AiHarnesses();

  // The conversation of `id`, built on first use; later requests keep the first binding.
  base::Result<std::shared_ptr<AiConv>> Ensure(const std::string& id, const std::string& session,
                                               const std::string& db);
  // Forgets the conversation, cancels its turn, waits for it, closes it (its background jobs
  // are killed) and removes its workspace folder; bounded.
  void Drop(const std::string& id);
  // The same for every conversation, all at once; the folders are left.
  void CloseAll();

  // How long a closing conversation's turn is waited for.
  static constexpr std::chrono::seconds kTurnWait{15};

 private:
  base::Result<std::shared_ptr<AiConv>> Build(const std::string& id, const std::string& session,
                                              const std::string& db);

  const AiParts& parts_;
  AiAPI& api_;
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<AiConv>> convs_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_future<base::Result<std::shared_ptr<AiConv>>>> building_ GUARDED_BY(mu_);
  // Conversations being closed: their id gets no new harness until the old one has let go
  // of the workspace.
  std::set<std::string> closing_ GUARDED_BY(mu_);
  int closers_ GUARDED_BY(mu_) = 0;  // Drop and CloseAll calls under way
  base::CondVar closed_;
};

// A conversation id names a folder: 1 to 64 of [A-Za-z0-9_-].
bool ValidConversationId(const std::string& id);

// The session tools into an agent registry: skipped unless allowed (when a set is given)
// and not blocked; each call gets a copy of `tc`.
void RegisterSessionTools(harness::tools::Registry& into, const aitools::Registry& tools,
                          const std::optional<std::set<std::string>>& allowed,
                          const std::optional<std::set<std::string>>& blocked, const aitools::ToolContext& tc);

}  // namespace quillo::app
