/*
 * Keeps the table of sessions, holds their number to a limit and hands each dial the current host
 * key checker. A session enters the table through PrepareSession, is dialled by Dial or Connect,
 * and leaves when that dial fails or when it is disconnected. Calls that act on one session copy
 * its shared_ptr out under mu_ and work after letting the lock go, so a slow server does not hold
 * up the others. The checker is shared in the same way and can be swapped while dials run.
 */
#include "sshconn/manager.h"

#include <mutex>

#include "base/ids.h"
#include "sshconn/agent.h"
#include "sshconn/dial.h"
#include "sshconn/errors.h"

namespace quillo::sshconn {
namespace {

constexpr std::chrono::milliseconds kShutdownWait{3000};

}  // namespace

SessionManager::SessionManager(std::shared_ptr<const base::Logger> log, SessionOptions options)
    : log_(log ? std::move(log) : std::make_shared<base::Logger>()),
      options_(options),
      host_keys_(HostKeyChecker::Make(log_, "", HostKeyChecker::UserKnownHostsPath())) {}

SessionManager::~SessionManager() { DisconnectAll(); }

base::Result<std::shared_ptr<Session>> SessionManager::PrepareSession(Spec spec, int cols, int rows, EmitFunc emit) {
  base::WriterLock lock(&mu_);
  // Counting and inserting under one writer lock keeps two callers from both taking the last
  // place. A session takes its place before it is dialled.
  if (static_cast<int>(sessions_.size()) >= max_sessions_) return base::Fail(kTooManySessions);
  auto s = std::make_shared<Session>(base::NewUuid(), std::move(spec), cols, rows, std::move(emit), log_, options_);
  sessions_[s->id()] = s;
  return s;
}

void SessionManager::Remove(const std::string& id, const std::shared_ptr<Session>& s) {
  {
    base::WriterLock lock(&mu_);
    auto it = sessions_.find(id);
    // The entry goes only if it still holds this very session. Retire follows outside the lock,
    // and also when the entry was already gone.
    if (it != sessions_.end() && it->second == s) sessions_.erase(it);
  }
  s->Retire();
}

base::Status SessionManager::Dial(const std::string& id) {
  std::shared_ptr<Session> s = Get(id);
  if (s == nullptr) return base::Fail(kSessionNotFound);
  base::Status st = s->DialIfIdle(HostKeys());
  // A failed first dial gives the place in the table back; a failed Reconnect leaves the session
  // there, so it can be tried again.
  if (!st) Remove(id, s);
  return st;
}

base::Result<std::shared_ptr<Session>> SessionManager::Connect(const base::Context& ctx, Spec spec, int cols,
                                                               int rows, EmitFunc emit) {
  base::Result<std::shared_ptr<Session>> s = PrepareSession(std::move(spec), cols, rows, std::move(emit));
  if (!s) return s;
  if (base::Status st = (*s)->DialIfIdle(HostKeys()); !st) {
    Remove((*s)->id(), *s);
    return std::unexpected(st.error());
  }
  // Close the session when the caller's context ends first; forget the watch when the
  // connection ends first.
  std::weak_ptr<Session> weak = *s;
  // The weak pointer keeps a long-lived context from holding the session in memory.
  base::Context::CallbackId watch = ctx.OnCancel([weak] {
    if (std::shared_ptr<Session> live = weak.lock()) live->Close();
  });
  if (watch != 0) (*s)->Done().OnCancel([ctx, watch] { ctx.RemoveCallback(watch); });
  return s;
}

std::shared_ptr<Session> SessionManager::Get(const std::string& id) const {
  base::ReaderLock lock(&mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Goes through the shared checker, so a test has lasting effects: an unknown host's key is trusted
// on first use, and a changed one becomes pending for AcceptHostKey. The wrapper notes the key
// before the check; the result is its fingerprint, or "" when no key was noted.
base::Result<std::string> SessionManager::TestConnect(const base::Context&, const Spec& spec) {
  HostKeyCallback inner = HostKeys();
  auto presented = std::make_shared<std::string>();
  HostKeyCallback remember{
      [inner, presented](std::string_view hostname, std::string_view remote, std::string_view key) {
        *presented = std::string(key);
        return inner.check(hostname, remote, key);
      },
      inner.known_type,
  };
  DialOptions options;
  options.timeout = options_.dial_timeout;
  options.conn = options_.conn;
  base::Result<std::shared_ptr<Conn>> conn = sshconn::Dial(remember, spec, options);
  if (!conn) return std::unexpected(conn.error());
  (*conn)->Close();
  (*conn)->WaitEnded(kShutdownWait);
  return presented->empty() ? std::string() : Fingerprint(*presented);
}

base::Status SessionManager::WriteInput(const std::string& id, std::string_view data) {
  std::shared_ptr<Session> s = Get(id);
  if (s == nullptr) return base::Fail(kSessionNotFound);
  return s->Write(data);
}

base::Status SessionManager::Resize(const std::string& id, int cols, int rows) {
  std::shared_ptr<Session> s = Get(id);
  if (s == nullptr) return base::Fail(kSessionNotFound);
  return s->Resize(cols, rows);
}

base::Result<std::shared_ptr<Session>> SessionManager::Reconnect(const std::string& id) {
  std::shared_ptr<Session> s = Get(id);
  if (s == nullptr) return base::Fail(kSessionNotFound);
  if (base::Status st = s->Redial(HostKeys()); !st) return std::unexpected(st.error());
  return s;
}

base::Status SessionManager::Disconnect(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    base::WriterLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return base::Fail(kSessionNotFound);
    s = it->second;
    sessions_.erase(it);
  }
  // Read before Retire, so the wait below depends on the state the session was in when the call
  // came.
  const bool active = s->Active();
  s->Retire();
  s->EmitClosed();
  // The shell's end is announced from the connection's thread, and only while the session
  // still lives: this may be the last reference, so wait (bounded) for the announcement.
  if (active) (void)s->Done().WaitFor(kShutdownWait);
  return base::Ok();
}

void SessionManager::DisconnectAll() {
  std::vector<std::shared_ptr<Session>> all;
  {
    base::ReaderLock lock(&mu_);
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  // Works on the copied list, so mu_ is free while sessions are retired.
  for (const auto& s : all) s->Retire();
  {
    base::WriterLock lock(&mu_);
    sessions_.clear();
  }
  // Shutdown: let every pump, also those of sessions disconnected earlier, say goodbye to
  // its server and free libssh's state before the process goes on to exit, within a
  // bounded time.
  auto deadline = std::chrono::steady_clock::now() + kShutdownWait;
  Conn::WaitAllEnded(kShutdownWait);
  // Both waits share one limit of 3000 ms: if the connections take 1200 ms, the relays get at most
  // 1800 ms, and if they use it all, the relays are not waited for.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() > 0) WaitForAgentRelays(left);
}

std::vector<Info> SessionManager::List() const {
  base::ReaderLock lock(&mu_);
  std::vector<Info> out;
  for (const auto& [id, s] : sessions_) {
    auto [cols, rows] = s->Size();
    out.push_back(Info{id, s->spec().host, s->spec().user, cols, rows, s->created_at()});
  }
  return out;
}

bool SessionManager::HasActive() const {
  base::ReaderLock lock(&mu_);
  // Counts every session in the table, including one not yet dialled.
  return !sessions_.empty();
}

void SessionManager::SetMaxSessions(int n) {
  base::WriterLock lock(&mu_);
  max_sessions_ = n;
}

void SessionManager::ConfigureHostKeys(const std::string& path, const std::string& policy,
                                       std::function<void(const std::string&)> on_unsaved) {
  // Built before the lock is taken, so reading the files holds up no other call. Dials under way
  // keep the old checker through their callbacks. Pending keys do not move over: one refused
  // before the swap must be presented again before it can be accepted.
  std::shared_ptr<HostKeyChecker> next =
      HostKeyChecker::Make(log_, path, HostKeyChecker::UserKnownHostsPath(), std::move(on_unsaved));
  // Any policy other than "strict" means trust on first use.
  next->SetStrict(policy == "strict");
  base::WriterLock lock(&mu_);
  host_keys_ = std::move(next);
}

base::Status SessionManager::AcceptHostKey(std::string_view host_id, std::string_view fingerprint) {
  std::shared_ptr<HostKeyChecker> checker;
  {
    base::ReaderLock lock(&mu_);
    checker = host_keys_;
  }
  // Runs outside mu_, as accepting a key writes the known_hosts file.
  return checker->Accept(host_id, fingerprint);
}

HostKeyCallback SessionManager::HostKeys() const {
  base::ReaderLock lock(&mu_);
  return host_keys_->Callback();
}

}  // namespace quillo::sshconn
