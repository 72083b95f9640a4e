/*
 * Sits between the page and the tunnel manager. Each call that adds a tunnel first gets the
 * session's connection from LiveClient, passes it to the manager and turns the answer into a view
 * through View; listing and removing go straight to the manager.
 */
#include "app/sessions/port_forward_api.h"

#include "sshconn/errors.h"

namespace quillo::app {

TunnelView ToView(const sshconn::Tunnel& t) {
  return TunnelView{.id = t.id, .session_id = t.session_id, .kind = std::string(sshconn::KindName(t.kind)), .listen = t.listen, .remote = t.remote};
}

namespace {

// Passes the manager's error on unchanged, so the add operations need no check of their own after
// the call.
base::Result<TunnelView> View(base::Result<sshconn::Tunnel> t) {
  if (!t) return base::Fail(t.error());
  return ToView(*t);
}

}  // namespace

base::Result<std::shared_ptr<sshconn::Conn>> PortForwardAPI::LiveClient(const std::string& session_id) const {
  std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id);
  if (s == nullptr) return base::Fail(sshconn::kSessionNotFound);
  if (!s->Active()) return base::Fail(sshconn::kSessionClosed);
  // The session can end between the check above and this call, so the pointer is tested as well.
  // The shared pointer then keeps the connection object alive while the tunnel is being added.
  std::shared_ptr<sshconn::Conn> client = s->Client();
  if (client == nullptr) return base::Fail(sshconn::kSessionClosed);
  return client;
}

base::Result<std::vector<TunnelView>> PortForwardAPI::ListTunnels(const std::string& session_id) {
  std::vector<TunnelView> out;
  for (const auto& t : tunnels_.List(session_id)) out.push_back(ToView(t));
  return out;
}

// Here `listen` is passed before `remote`; AddRemoteForward passes its `local` address in that
// same second place.
base::Result<TunnelView> PortForwardAPI::AddLocalForward(const std::string& session_id, const std::string& listen,
                                                         const std::string& remote) {
  auto client = LiveClient(session_id);
  if (!client) return base::Fail(client.error());
  return View(tunnels_.AddLocalForward(session_id, listen, remote, *client));
}

base::Result<TunnelView> PortForwardAPI::AddSOCKS(const std::string& session_id, const std::string& listen) {
  auto client = LiveClient(session_id);
  if (!client) return base::Fail(client.error());
  return View(tunnels_.AddSOCKS(session_id, listen, *client));
}

base::Result<TunnelView> PortForwardAPI::AddRemoteForward(const std::string& session_id, const std::string& listen,
                                                          const std::string& local) {
  auto client = LiveClient(session_id);
  if (!client) return base::Fail(client.error());
  return View(tunnels_.AddRemoteForward(session_id, listen, local, *client));
}

// Needs no live session, so a tunnel can still be removed after its connection has ended.
base::Status PortForwardAPI::RemoveTunnel(const std::string& tunnel_id) { return tunnels_.Remove(tunnel_id); }

}  // namespace quillo::app
