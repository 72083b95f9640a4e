// TunnelManager: the TCP tunnels carried by SSH connections, by id, for every session.
// Three kinds: "local" (this machine listens, the server dials the target), "remote" (the
// server listens, this machine dials the target) and "socks" (this machine listens and
// speaks SOCKS 5; the server dials each requested target). A tunnel keeps the connection
// it was made with, even after its session reconnects; it lives until removed. Tunnels
// send no events. Per-connection failures are logged as warnings and close only that
// connection.
//
// Thread safety: every method may be called from any thread. The lock covers only the
// table; listeners are closed outside it. Each tunnel has one accept task, each accepted
// connection a task of its own, and each joined pair two copy tasks. Each joined pair keeps
// at most about a megabyte queued per direction, and passes half-closes on as EOF.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "sshconn/conn.h"

namespace quillo::sshconn {

extern const base::Error kTunnelNotFound;  // "tunnel not found"

enum class TunnelKind { kLocal, kRemote, kSocks };

// "local", "remote" or "socks".
std::string_view KindName(TunnelKind kind);

struct Tunnel {
  std::string id;
  std::string session_id;
  TunnelKind kind = TunnelKind::kLocal;
  std::string listen;  // the bound host:port (for "remote", on the server)
  std::string remote;  // the target; empty for "socks"
};

struct TunnelOptions {
  // Time a SOCKS client has for its greeting and request together.
  std::chrono::milliseconds socks_handshake_limit{10000};
  // SOCKS clients of one tunnel in their handshake at once; more are refused at once.
  int socks_handshakes_max = 64;
};

class TunnelManager {
 public:
  explicit TunnelManager(std::shared_ptr<const base::Logger> log = nullptr, TunnelOptions options = {});
  ~TunnelManager();  // CloseAll
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  base::Result<Tunnel> AddLocalForward(const std::string& session_id, const std::string& listen,
                                       const std::string& remote, std::shared_ptr<Conn> client);
  base::Result<Tunnel> AddRemoteForward(const std::string& session_id, const std::string& remote_listen,
                                        const std::string& local, std::shared_ptr<Conn> client);
  base::Result<Tunnel> AddSOCKS(const std::string& session_id, const std::string& listen,
                                std::shared_ptr<Conn> client);
  // The tunnels of one session, or of all when `session_id` is empty; in no order.
  std::vector<Tunnel> List(const std::string& session_id) const;
  // Stops listening; connections already joined go on until one of their ends closes.
  base::Status Remove(const std::string& id);
  void CloseForSession(const std::string& session_id);
  // Opens `tunnels` (as List gave them) again for `session_id` on `client`, the same kind
  // and addresses, new ids, in the order given. One that fails is logged ("tunnel not
  // restored after reconnect") and the next one tried.
  void Restore(const std::string& session_id, const std::vector<Tunnel>& tunnels, const std::shared_ptr<Conn>& client);
  void CloseAll();

 private:
  struct Entry;
  Tunnel Register(Tunnel t, std::shared_ptr<Entry> entry);

  const std::shared_ptr<const base::Logger> log_;
  const TunnelOptions options_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> tunnels_ GUARDED_BY(mu_);
};

}  // namespace quillo::sshconn
