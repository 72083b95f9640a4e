// App is the agent library's front door for a program that embeds it: one assembled
// Harness with the Options it was built from, and the whole-conversation operations such a
// program needs (restore a saved conversation, save after a turn, start afresh, switch the
// model, run a shell command without the model, replace the host, release). Turns run on
// the root agent (Root()).
//
// Thread safety: App has no lock of its own; it relies on the agent's, the store's and the
// harness's locks. SetHost, Restore and NewSession are for moments when no turn runs on the
// root; the embedding program serialises them with its turns.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/app/harness.h"
#include "harness/tools/result.h"

namespace harness::app {

struct Options {
  std::string workspace{};
  std::shared_ptr<llm::Client> client{};   // null: made from the library's configuration
  std::shared_ptr<tools::Host> host{};     // null: the harness's non-interactive host
  int max_steps = 0;
  std::string system_prompt{};             // empty: the settings' system_prompt, else built-in
  int depth_limit = 0;
  std::vector<std::string> disabled_tools{};
  std::shared_ptr<const tools::SkillCatalog> skills{};
  std::string default_skill{};
  agent::OnEvent verbose_events{};
  agent::OnToolEvent on_tool_event{};
  std::string policy{};                    // non-empty: replaces the settings' policy in memory
  std::optional<bool> auto_approve{};      // given: replaces the settings' auto_approve in memory
  bool no_plugins = false;
  PluginSource plugins{};                  // where the plug-in manager comes from
};

class App {
 public:
  static quillo::base::Result<std::unique_ptr<App>> New(Options opts);

  agent::Agent& Root() const { return harness_->Root(); }
  Harness& harness() const { return *harness_; }
  const Options& options() const { return opts_; }
  void Close();

  quillo::base::Result<std::string> SaveSession();
  void AutoSave();
  void Restore(const store::Session& session);
  quillo::base::Result<store::Session> LatestSession() const;
  void NewSession();
  quillo::base::Status SwitchModel(const std::string& provider, const std::string& model);
  tools::Result ExecBang(const quillo::base::Context& ctx, const std::string& command);
  void SetHost(std::shared_ptr<tools::Host> host);

 private:
  App(std::unique_ptr<Harness> h, Options opts) : harness_(std::move(h)), opts_(std::move(opts)) {}
  std::unique_ptr<Harness> harness_;
  Options opts_;
};

// The output of a bash result without its "[exit code: N]" trailer.
std::string BangOutput(std::string_view text);

}  // namespace harness::app
