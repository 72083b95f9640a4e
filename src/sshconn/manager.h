// SessionManager: the registry of live SSH sessions by id (at most 16) and the owner of
// host-key trust. It backs the page's two-step start of a terminal: PrepareSession only
// registers a session, so the page can subscribe to its events before Dial connects it.
// It also runs connection tests that report the server's key fingerprint.
//
// Thread safety: every method may be called from any thread. The registry's
// reader/writer lock covers only the table: dialling, closing and emitting happen after
// it is released, so a slow dial never blocks lookups.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "sshconn/emit.h"
#include "sshconn/host_keys.h"
#include "sshconn/session.h"
#include "sshconn/spec.h"

namespace quillo::sshconn {

inline constexpr int kMaxSessions = 16;

// A session's summary for List.
struct Info {
  std::string id;
  std::string host;
  std::string user;
  int cols = 0;
  int rows = 0;
  std::chrono::system_clock::time_point created_at;
};

class SessionManager {
 public:
  // Host keys start in memory only, seeded from the user's own file, until
  // ConfigureHostKeys points them at the data folder.
  explicit SessionManager(std::shared_ptr<const base::Logger> log = nullptr, SessionOptions options = {});
  ~SessionManager();

  base::Result<std::shared_ptr<Session>> PrepareSession(Spec spec, int cols, int rows, EmitFunc emit);
  // Connects a registered session (nothing when connected); a failure removes it.
  base::Status Dial(const std::string& id);
  // Registers and connects; the session is closed when `ctx` ends.
  base::Result<std::shared_ptr<Session>> Connect(const base::Context& ctx, Spec spec, int cols, int rows,
                                                 EmitFunc emit);
  std::shared_ptr<Session> Get(const std::string& id) const;
  // The SHA256 fingerprint of the server's key, after the full trust rules.
  base::Result<std::string> TestConnect(const base::Context& ctx, const Spec& spec);
  base::Status WriteInput(const std::string& id, std::string_view data);
  base::Status Resize(const std::string& id, int cols, int rows);
  base::Result<std::shared_ptr<Session>> Reconnect(const std::string& id);
  base::Status Disconnect(const std::string& id);
  void DisconnectAll();
  std::vector<Info> List() const;
  bool HasActive() const;
  void SetMaxSessions(int n);

  // A new checker on `path`, strict exactly when `policy` is "strict"; pending keys of
  // the old one are dropped. `on_unsaved` hears when keys trusted from now on cannot be
  // written to `path` (a file that cannot be read is never rewritten).
  void ConfigureHostKeys(const std::string& path, const std::string& policy,
                         std::function<void(const std::string&)> on_unsaved = {});
  base::Status AcceptHostKey(std::string_view host_id, std::string_view fingerprint);
  // The current checker's callback; a dial keeps the checker it started with.
  HostKeyCallback HostKeys() const;

 private:
  void Remove(const std::string& id, const std::shared_ptr<Session>& s);

  const std::shared_ptr<const base::Logger> log_;
  const SessionOptions options_;
  mutable base::SharedMutex mu_;
  std::shared_ptr<HostKeyChecker> host_keys_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Session>> sessions_ GUARDED_BY(mu_);
  int max_sessions_ GUARDED_BY(mu_) = kMaxSessions;
};

}  // namespace quillo::sshconn
