// What App hands the assistant. AiParts: the road to the page, the data folder (the
// conversations' workspaces live under it), the settings and secrets (the active
// provider), the memory notes, and the terminals and database connections a conversation
// is about. ToolBridge: the other services as a conversation's tools reach them; App
// implements it over the sessions, files, containers, port-forward and database services,
// so the assistant names none of them.
//
// Thread safety: AiParts holds references to objects that guard themselves and outlive the
// service. A ToolBridge and the objects it returns may be used from any thread at once.
#pragma once

#include <memory>
#include <string>

#include "aitools/tool.h"
#include "app/frontend.h"
#include "dbconn/manager.h"
#include "localshell/shell.h"
#include "sshconn/manager.h"
#include "store/credential_store.h"
#include "store/memory_store.h"
#include "store/settings_store.h"

namespace quillo::app {

class ToolBridge {
 public:
  virtual ~ToolBridge() = default;
  // Runs commands on an SSH session's host (through the container service's runner).
  virtual std::shared_ptr<aitools::OneShotRunner> Runner(const std::string& session_id) = 0;
  // Types into a terminal of either kind.
  virtual std::shared_ptr<aitools::PTYWriter> Keyboard(const std::string& session_id) = 0;
  // The live terminals.
  virtual std::shared_ptr<aitools::SessionLister> Sessions() = 0;
  // The desktop features the model may ask for on a session (open the files panel, a tunnel,
  // a container terminal or action, a file transfer).
  virtual std::shared_ptr<aitools::AppFeatureInvoker> Features(const std::string& session_id) = 0;
  // The files of an SSH session; null when there is no files service.
  virtual std::shared_ptr<aitools::SFTPReader> Files(const std::string& session_id) = 0;
  // The container engine of a session; null when it has none (probes up to 15 s).
  virtual std::shared_ptr<aitools::ContainersReader> Containers(const std::string& session_id) = 0;
  // The workbench tab of a database session.
  virtual std::shared_ptr<aitools::DBWorkbench> Workbench(const std::string& db_session_id) = 0;
};

struct AiParts {
  Frontend& front;
  std::string data_dir;
  store::SettingsStore& settings;
  store::CredentialStore& credentials;
  store::MemoryStore& memories;
  sshconn::SessionManager& ssh;
  localshell::Manager& shells;
  dbconn::Manager& databases;
  ToolBridge& tools;
};

}  // namespace quillo::app
