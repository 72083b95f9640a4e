// PortForwardAPI: lists, starts and stops the tunnels of live SSH sessions (local and
// remote forwards, SOCKS proxies). The tunnel manager runs them; this service checks that
// the session is live, hands over its connection and shows each tunnel as a TunnelView.
//
// Thread safety: every operation may run concurrently, also with a reconnect of the same
// session; the tunnel manager guards its table.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/api/PortForwardAPI.h"
#include "base/error.h"
#include "sshconn/conn.h"
#include "sshconn/manager.h"
#include "sshconn/tunnel.h"

namespace quillo::app {

TunnelView ToView(const sshconn::Tunnel& t);

class PortForwardAPI {
 public:
  PortForwardAPI(sshconn::SessionManager& ssh, sshconn::TunnelManager& tunnels) : ssh_(ssh), tunnels_(tunnels) {}

  // Of one session, or of every session when the id is empty; no liveness check.
  base::Result<std::vector<TunnelView>> ListTunnels(const std::string& session_id);
  base::Result<TunnelView> AddLocalForward(const std::string& session_id, const std::string& listen,
                                           const std::string& remote);
  base::Result<TunnelView> AddSOCKS(const std::string& session_id, const std::string& listen);
  base::Result<TunnelView> AddRemoteForward(const std::string& session_id, const std::string& listen,
                                            const std::string& local);
  base::Status RemoveTunnel(const std::string& tunnel_id);

 private:
  // The connection of a live session: "session not found", or "session is closed" when it
  // has none or has ended.
  base::Result<std::shared_ptr<sshconn::Conn>> LiveClient(const std::string& session_id) const;

  sshconn::SessionManager& ssh_;
  sshconn::TunnelManager& tunnels_;
};

}  // namespace quillo::app
