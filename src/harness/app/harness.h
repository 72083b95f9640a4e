// A Harness is one complete agent runtime for one workspace folder: the root agent that
// talks to the human, the sub-agent manager, the goal state, the shared to-do list, the
// workspace file policy, the artifacts folder, the skill catalogue, the plug-in tools, the
// conversation-file store, the current model client and the library's settings. Build
// assembles it; every agent of it (the root and each sub-agent made later) gets its own
// registry filled by one routine in a fixed order, with a root-only block.
//
// Sub-agents follow the root's review mode and send their tool approvals and escalations
// to the root's current host, so a child never runs bash, write or edit unreviewed when the
// user chose review.
//
// Thread safety: Root() and the accessors may be used from any thread. The client lock
// guards the current client and the cache key; the settings lock guards the settings
// record. SetOnToolEvent is set before turns run. Close and the destructor wait for
// background sub-agent runs to end, so call them when no turn of the root runs; Close also
// kills the shell jobs and waits for them at most kCloseLimit.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "harness/agent/agent.h"
#include "harness/agent/goals.h"
#include "harness/agent/subagents.h"
#include "harness/config/settings.h"
#include "harness/llm/client.h"
#include "harness/store/store.h"
#include "harness/tools/artifacts.h"
#include "harness/tools/fs_policy.h"
#include "harness/tools/host.h"
#include "harness/tools/interact.h"
#include "harness/tools/jobs.h"
#include "harness/tools/memory.h"
#include "harness/tools/registry.h"
#include "harness/tools/skills.h"

namespace harness::app {

// The plug-in manager's side of the harness: the tools it lends to every agent and the
// warnings about plug-ins that could not be used. Implementations are shared by several
// harnesses at once and must be thread-safe.
class PluginTools {
 public:
  virtual ~PluginTools() = default;
  // Registers the plug-in tools into one agent's registry; gives the names of those that
  // are not read-only (plan mode blocks them).
  virtual std::set<std::string> RegisterTools(tools::Registry& registry) = 0;
  virtual std::vector<std::string> Warnings() const = 0;
};

// Gives the process-wide plug-in manager for these settings; null for none.
using PluginSource = std::function<std::shared_ptr<PluginTools>(const config::Settings&)>;

struct BuildOptions {
  std::string workspace{};                        // empty: the current folder
  std::shared_ptr<llm::Client> client{};          // may be null
  std::optional<config::Settings> settings{};     // nullopt: the settings file is read
  std::shared_ptr<tools::Host> host{};            // null: a NoopHost with the settings' auto_approve
  int max_steps = 0;                            // <= 0: settings' max_steps, else 100
  std::string system_prompt{};                    // empty: the built-in body
  int depth_limit = 0;                          // <= 0: 3
  std::vector<std::string> disabled_tools{};
  std::shared_ptr<const tools::SkillCatalog> skills{};  // null: loaded for the workspace
  std::string default_skill{};
  bool no_plugins = false;
  std::string session_root{};                     // empty: the workspace
  PluginSource plugins{};                         // empty: no plug-in manager in this program
};

class Harness {
 public:
  static quillo::base::Result<std::unique_ptr<Harness>> Build(BuildOptions opts);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  agent::Agent& Root() const { return *root_; }
  agent::Manager& Manager() const { return *mgr_; }
  agent::GoalState& Goals() const { return *goals_; }
  tools::TodoState& Todos() const { return *todos_; }
  tools::FsPolicy& Fs() const { return *fs_; }
  tools::Artifacts& Artifacts() const { return *artifacts_; }
  const tools::SkillCatalog& Skills() const { return *skills_; }
  PluginTools* Plugins() const { return plugins_.get(); }
  store::Store& Store() const { return *store_; }
  const std::string& Workspace() const { return root_dir_; }

  std::string CacheKey() const EXCLUDES(client_mu_);
  // An empty key is ignored; otherwise it replaces the harness's and the current client's.
  void SetCacheKey(std::string key) EXCLUDES(client_mu_);
  std::shared_ptr<llm::Client> Client() const EXCLUDES(client_mu_);
  // The client becomes the root's; existing sub-agents keep theirs.
  void SwitchClient(std::shared_ptr<llm::Client> client) EXCLUDES(client_mu_);

  // A copy of the settings record (its policy as the policy switch left it).
  config::Settings Settings() const EXCLUDES(settings_mu_);
  std::string Policy() const EXCLUDES(settings_mu_);
  std::string SetPolicy(std::string_view text);

  // The root's tool-event callback; sub-agents' tool events reach it too.
  void SetOnToolEvent(agent::OnToolEvent fn) EXCLUDES(events_mu_);

  // Waits for background sub-agent runs to end, kills the shell jobs (their process groups)
  // and waits for them at most kCloseLimit, then removes the artifacts folder.
  static constexpr std::chrono::milliseconds kCloseLimit{10000};
  void Close();

  // "tool %q not registered" for the first built-in tool the root lacks (disabled skipped).
  quillo::base::Status VerifyAllToolsRegistered() const;

  // "OZK_WORKSPACE=…", "OZK_MODEL=…", "YUQ_WORKSPACE=…", "YUQ_MODEL=…", read anew each call.
  std::vector<std::string> ManagedEnv() const;
  tools::MemoryDeps MemoryDeps() const;
  // What bash may never write, whatever the workspace: the library's home (settings, grants'
  // record, memory, artifacts) and the desktop program's data folder.
  static std::vector<std::string> ProtectedFolders();

 private:
  Harness() = default;
  void ApplyPolicy(const std::string& text) EXCLUDES(settings_mu_);
  void RegisterTools(const std::shared_ptr<agent::Agent>& ag, bool is_root);
  std::string SystemPromptFor(const tools::Registry& reg, bool subagent, const std::string& label,
                              const std::string& custom) const;
  std::shared_ptr<agent::Agent> NewChild(agent::Agent& parent, const std::string& id, const std::string& label,
                                         const std::vector<llm::Message>& history);
  void EmitToolEvent(const agent::ToolEvent& ev) const EXCLUDES(events_mu_);

  std::shared_ptr<agent::Agent> root_;
  std::shared_ptr<agent::Manager> mgr_;
  std::shared_ptr<agent::GoalState> goals_;
  std::shared_ptr<tools::TodoState> todos_;
  std::shared_ptr<tools::FsPolicy> fs_;
  std::shared_ptr<tools::Artifacts> artifacts_;
  std::shared_ptr<const tools::SkillCatalog> skills_;
  std::shared_ptr<PluginTools> plugins_;
  std::shared_ptr<store::Store> store_;
  std::string root_dir_;
  std::vector<std::string> disabled_;
  std::string def_skill_;
  std::vector<std::string> plug_warn_;

  mutable quillo::base::Mutex client_mu_;
  std::shared_ptr<llm::Client> client_ GUARDED_BY(client_mu_);
  std::string cache_key_ GUARDED_BY(client_mu_);

  mutable quillo::base::Mutex settings_mu_;
  config::Settings settings_ GUARDED_BY(settings_mu_);

  mutable quillo::base::Mutex jobs_mu_;
  std::vector<std::shared_ptr<tools::JobManager>> jobs_ GUARDED_BY(jobs_mu_);

  mutable quillo::base::Mutex events_mu_;
  agent::OnToolEvent on_tool_event_ GUARDED_BY(events_mu_);
};

// A fresh prompt-cache key: "yuq-" and 32 lower-case hex digits.
std::string NewCacheKey();

}  // namespace harness::app
