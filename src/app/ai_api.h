// AiAPI: the assistant service the page's side panel calls. Chat runs one agent turn of a
// conversation on a background task and streams it as "ai:<stream>:…" events; Cancel stops
// a stream; DropConversation forgets a conversation; Approve and Choose answer the agent's
// waits; NLToCommand and Explain are one-shot model streams without tools. Provider settings
// are read anew for every stream.
//
// Thread safety: every operation may be called from any thread at once. The conversation
// table, the waits and the in-flight registry have their own locks (see their headers);
// the destructor cancels the running streams and waits for their tasks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "aitools/tool.h"
#include "app/ai_conv.h"
#include "app/ai_waits.h"
#include "app/api/AiAPI.h"
#include "app/inflight_registry.h"
#include "base/context.h"
#include "base/error.h"
#include "harness/app/harness.h"
#include "harness/llm/client.h"
#include "store/settings.h"

namespace harness::plugin {
class Manager;
}

namespace quillo::app {

class App;

// The address used for a provider without one.
inline constexpr std::string_view kDefaultProviderBaseUrl = "https://api.openai.com/v1";

// A provider's client settings with its stored key: the default address when it names none;
// refused for the Claude protocol (a provider of kind "claude", or the one of id "claude"
// with no kind), which the engine does not speak.
base::Result<ClientSpec> ClientSpecOf(const store::ProviderConfig& p, std::string key);
// The active provider of the settings as (base URL, key, model), read anew on every call.
base::Result<ClientSpec> ResolveClientSpec(App& app);

class AiAPI {
 public:
  explicit AiAPI(App& app);
  ~AiAPI();
  AiAPI(const AiAPI&) = delete;
  AiAPI& operator=(const AiAPI&) = delete;

  base::Status Chat(const ChatRequest& req);
  base::Status Cancel(const std::string& stream_id);
  base::Status DropConversation(const std::string& id);
  base::Status Choose(const std::string& stream_id, const std::string& answer, bool dismiss);
  base::Status Approve(const std::string& call_id, bool approved);
  base::Status NLToCommand(const NLRequest& req);
  base::Status Explain(const ExplainRequest& req);

  // The first step of the application's shut-down.
  void CloseConversations() { harnesses_.CloseAll(); }

  // For the conversations and their hosts.
  App& app() const { return app_; }
  const aitools::Registry& tools() const { return tools_; }
  AiWaits& waits() { return waits_; }
  // The process's plug-in manager as a conversation's plug-in source.
  harness::app::PluginSource PluginSource();
  // A plug-in tool not marked read-only.
  bool IsWritingPluginTool(std::string_view name) const;
  std::vector<std::string> PluginToolNames() const;

 private:
  void StreamOneShot(const std::string& stream_id, std::shared_ptr<harness::llm::Client> client, std::string system,
                     std::string user);
  // Runs `fn` on a task of its own, counted so the destructor can wait for it.
  void Spawn(std::function<void()> fn);

  App& app_;
  // Every stream's context is a child of this one; the destructor cancels it.
  const base::Context root_ = base::Context::Background().WithCancel();
  const aitools::Registry tools_;
  AiHarnesses harnesses_;
  InflightRegistry inflight_;
  AiWaits waits_;
  std::atomic<const harness::plugin::Manager*> plugins_{nullptr};

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace quillo::app
