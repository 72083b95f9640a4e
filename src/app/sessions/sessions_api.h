// SessionsAPI: the live terminals of both kinds, SSH sessions and local shells. It opens
// direct (unsaved) SSH connections and local shells, carries keystrokes and sizes to
// whichever terminal an id names, disconnects and reconnects terminals (putting an SSH
// session's tunnels back after a reconnect: they are kept through failed attempts until one
// succeeds), lists them, sets the window title and reads the load figures of a session's
// remote host. The page's acknowledgements of drawn output go to the flow table it is handed
// (the one the terminals' managers list their flows in).
//
// Thread safety: every operation may run concurrently. Reconnect blocks its caller for at
// most 3 s while the old connection ends, holding no session or table lock; a second
// reconnect of the same id while one runs is refused.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "app/api/SessionRecords.h"
#include "app/api/SessionsAPI.h"
#include "app/frontend.h"
#include "base/error.h"
#include "base/mutex.h"
#include "localshell/shell.h"
#include "sshconn/manager.h"
#include "sshconn/session.h"
#include "sshconn/tunnel.h"
#include "termstream/flow.h"

namespace quillo::app {

// Refusal of a reconnect while another one of the same session runs.
extern const base::Error kReconnectInProgress;  // "session is already reconnecting"

class SessionsAPI {
 public:
  SessionsAPI(Frontend& front, sshconn::SessionManager& ssh, localshell::Manager& shells, sshconn::TunnelManager& tunnels,
              termstream::FlowTable& flows)
      : front_(front), ssh_(ssh), shells_(shells), tunnels_(tunnels), flows_(flows) {}

  // Registers and connects in one step.
  base::Result<SessionInfo> ConnectDirect(const DirectConnectSpec& spec, int cols, int rows);
  // Registers only; the page subscribes, then calls Dial of the connections service.
  base::Result<SessionInfo> OpenSessionDirect(const DirectConnectSpec& spec, int cols, int rows);
  base::Result<SessionInfo> OpenLocal(int cols, int rows);
  base::Status LaunchLocal(const std::string& session_id);
  base::Status WriteInput(const std::string& session_id, const std::string& data);
  base::Status Resize(const std::string& session_id, int cols, int rows);
  // The page has drawn `bytes` more of the terminal's output; an id no longer open is
  // ignored (its last output may still be on its way through the page).
  base::Status AckOutput(const std::string& session_id, std::int64_t bytes);
  // Closes the id's tunnels first, then the terminal.
  base::Status Disconnect(const std::string& session_id);
  base::Result<SessionInfo> Reconnect(const std::string& session_id);
  // SSH sessions first, then local shells.
  base::Result<std::vector<SessionInfo>> List();
  base::Status SetWindowTitle(const std::string& title);
  base::Result<::quillo::app::SystemStats> SystemStats(const std::string& session_id);

 private:
  base::Result<SessionInfo> ReconnectSsh(const std::shared_ptr<sshconn::Session>& s);

  Frontend& front_;
  sshconn::SessionManager& ssh_;
  localshell::Manager& shells_;
  sshconn::TunnelManager& tunnels_;
  termstream::FlowTable& flows_;
  base::Mutex reconnecting_mu_;
  std::set<std::string> reconnecting_ GUARDED_BY(reconnecting_mu_);  // ids whose reconnect runs now
};

}  // namespace quillo::app
