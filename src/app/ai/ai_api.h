// AiAPI: the assistant service the page's side panel calls. Chat runs one agent turn of a
// conversation on a background task and streams it as "ai:<stream>:…" events; Cancel stops
// a stream; DropConversation forgets a conversation; Approve and Choose answer the agent's
// waits; NLToCommand and Explain are one-shot model streams without tools. Provider settings
// are read anew for every stream. It is made from the parts App hands it (AiParts), and
// reaches the other services only through their ToolBridge.
//
// Thread safety: every operation may be called from any thread at once. The conversation
// table, the waits and the streams' runs have their own locks (see their headers); on
// destruction the running streams are cancelled and their tasks waited for.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "aitools/tool.h"
#include "app/ai/ai_conv.h"
#include "app/ai/ai_parts.h"
#include "app/ai/ai_waits.h"
#include "app/api/AiAPI.h"
#include "app/background_runs.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/app/harness.h"
#include "harness/llm/client.h"
#include "store/settings.h"

namespace harness::plugin {
class Manager;
}

namespace quillo::app {

class AiAPI {
 public:
  explicit AiAPI(AiParts parts);
  AiAPI(const AiAPI&) = delete;
  AiAPI& operator=(const AiAPI&) = delete;

  base::Status Chat(const ChatRequest& req);
  base::Status Cancel(const std::string& stream_id);
  base::Status DropConversation(const std::string& id);
  base::Status Choose(const std::string& stream_id, const std::string& answer, bool dismiss);
  base::Status Approve(const std::string& call_id, bool approved);
  base::Status NLToCommand(const NLRequest& req);
  base::Status Explain(const ExplainRequest& req);

  // The first step of the application's shut-down, and of a page that went: every turn is
  // cancelled and every conversation closed.
  void CloseConversations() { harnesses_.CloseAll(); }

  // For the conversations and their hosts.
  const Frontend& front() const { return parts_.front; }
  const aitools::Registry& tools() const { return tools_; }
  AiWaits& waits() { return waits_; }
  // The process's plug-in manager as a conversation's plug-in source.
  harness::app::PluginSource PluginSource();
  // A plug-in tool not marked read-only.
  bool IsWritingPluginTool(std::string_view name) const;
  std::vector<std::string> PluginToolNames() const;

 private:
  // Refused while a stream of that id (a chat's or another one-shot's) is still running.
  base::Status StreamOneShot(const std::string& stream_id, std::shared_ptr<harness::llm::Client> client,
                             std::string system, std::string user);

  const AiParts parts_;
  const aitools::Registry tools_;
  AiHarnesses harnesses_;
  AiWaits waits_;
  std::atomic<const harness::plugin::Manager*> plugins_{nullptr};
  // The streams' tasks, under their stream ids. Last, so it is the first to go: its
  // destructor cancels them and waits while the rest they use is still here.
  BackgroundRuns runs_;
};

}  // namespace quillo::app
