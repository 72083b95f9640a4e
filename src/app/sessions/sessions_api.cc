/*
 * Carries out the page's terminal operations by finding the object behind an id on each call and
 * passing the work to it. New terminals get the front end's sink for their output, and OpenLocal
 * only prepares a shell that LaunchLocal starts later. Reconnect is the one operation with shared
 * state of its own: it marks the id as busy, ends the old connection, dials again and moves the
 * tunnels to the new connection before it tells the page.
 */
#include "app/sessions/sessions_api.h"

#include <chrono>

#include "app/dial_spec.h"
#include "app/session_info.h"
#include "app/sessions/session_lookup.h"
#include "app/sessions/system_stats.h"
#include "base/context.h"
#include "events/events.h"
#include "sshconn/errors.h"
#include "sshconn/tunnel.h"
#include "termstream/flow.h"
#include "termstream/terminal.h"

namespace quillo::app {

const base::Error kReconnectInProgress("session is already reconnecting");

namespace {

// Bounds how long a reconnect waits for the old connection to finish.
constexpr auto kOldConnectionWait = std::chrono::seconds(3);
constexpr auto kStatsTimeout = std::chrono::seconds(10);

}  // namespace

base::Result<SessionInfo> SessionsAPI::ConnectDirect(const DirectConnectSpec& spec, int cols, int rows) {
  // The background context sets no deadline and no cancellation from this side.
  auto s = ssh_.Connect(base::Context::Background(), SpecOf(spec), cols, rows, front_.Sink());
  if (!s) return base::Fail(s.error());
  return SshSessionInfo(**s);
}

base::Result<SessionInfo> SessionsAPI::OpenSessionDirect(const DirectConnectSpec& spec, int cols, int rows) {
  auto s = ssh_.PrepareSession(SpecOf(spec), cols, rows, front_.Sink());
  if (!s) return base::Fail(s.error());
  return SshSessionInfo(**s);
}

base::Result<SessionInfo> SessionsAPI::OpenLocal(int cols, int rows) {
  // Preparing first gives the page an id to listen on before the shell can produce output.
  auto shell = shells_.Prepare(cols, rows, front_.Sink());
  if (!shell) return base::Fail(shell.error());
  return LocalShellInfo(**shell);
}

base::Status SessionsAPI::LaunchLocal(const std::string& session_id) {
  auto shell = shells_.Get(session_id);
  if (shell == nullptr) return base::Fail(termstream::kTerminalNotFound);
  return shell->Launch();
}

base::Status SessionsAPI::WriteInput(const std::string& session_id, const std::string& data) {
  // Resolved anew for each call, so input for a terminal that has closed fails instead of reaching
  // a stale object.
  auto terminal = ResolveSession(ssh_, shells_, session_id);
  if (!terminal) return base::Fail(terminal.error());
  return (*terminal)->Write(data);
}

base::Status SessionsAPI::Resize(const std::string& session_id, int cols, int rows) {
  auto terminal = ResolveSession(ssh_, shells_, session_id);
  if (!terminal) return base::Fail(terminal.error());
  return (*terminal)->Resize(cols, rows);
}

base::Status SessionsAPI::AckOutput(const std::string& session_id, std::int64_t bytes) {
  // Zero and negative counts are dropped before the cast to an unsigned type, where -1 would
  // become the largest possible count.
  if (bytes > 0) flows_.Ack(session_id, static_cast<std::size_t>(bytes));
  return base::Ok();
}

base::Status SessionsAPI::Disconnect(const std::string& session_id) {
  // Runs before the lookup, so tunnels left under an id are closed even when no terminal has that
  // id any more.
  tunnels_.CloseForSession(session_id);
  auto terminal = ResolveSession(ssh_, shells_, session_id);
  if (!terminal) return base::Fail(terminal.error());
  base::Status st = (*terminal)->Close();
  // A reconnect running meanwhile may have put tunnels back before the close; it checks
  // again after, so between the two nothing stays bound.
  tunnels_.CloseForSession(session_id);
  return st;
}

base::Result<SessionInfo> SessionsAPI::Reconnect(const std::string& session_id) {
  if (std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id)) {
    {
      // The lock covers just the insert. Holding it through the reconnect would make a second
      // caller wait instead of being refused, and would block reconnects of other sessions.
      base::MutexLock lock(&reconnecting_mu_);
      if (!reconnecting_.insert(session_id).second) return base::Fail(kReconnectInProgress);
    }
    // The result is kept rather than returned at once, so the id is erased after success and
    // failure alike; a leftover id would refuse all later reconnects of that session.
    auto info = ReconnectSsh(s);
    base::MutexLock lock(&reconnecting_mu_);
    reconnecting_.erase(session_id);
    return info;
  }
  auto shell = shells_.Get(session_id);
  if (shell == nullptr) return base::Fail(termstream::kTerminalNotFound);
  // A local shell restarts in place under the same id, and the page is told only once that has
  // worked.
  if (auto ok = shell->Restart(); !ok) return base::Fail(ok.error());
  front_.Emit(events::TerminalReconnected(session_id));
  return LocalShellInfo(*shell);
}

base::Result<SessionInfo> SessionsAPI::ReconnectSsh(const std::shared_ptr<sshconn::Session>& s) {
  const std::string& id = s->id();
  // The session's forwards stay registered (and listening: their new connections fail to
  // dial meanwhile) until a redial succeeds, so a failed reconnect loses none of them: the
  // first one that succeeds, however many failed before it, opens them all again.
  if (s->Active()) {
    // Taken before Close, so that the wait below is for the connection being ended here.
    base::Context done = s->Done();
    s->Close();
    // The shell waiter reports exit and disconnected before this returns.
    if (!done.WaitFor(kOldConnectionWait)) return base::Fail(sshconn::kSessionClosed);
  }
  auto redialled = ssh_.Reconnect(id);
  if (!redialled) return base::Fail(redialled.error());

  if (std::shared_ptr<sshconn::Conn> client = s->Client(); client != nullptr && s->Active()) {
    // Copy the list before closing: the copy is what Restore opens again on the new connection.
    // Closing first also frees the listening addresses that Restore has to bind.
    const std::vector<sshconn::Tunnel> tunnels = tunnels_.List(id);
    tunnels_.CloseForSession(id);
    tunnels_.Restore(id, tunnels, client);
    // A disconnect that came meanwhile leaves no tunnel bound for a session that is gone.
    if (!s->Active() || ssh_.Get(id) == nullptr) tunnels_.CloseForSession(id);
  }
  // Sent after the tunnels are handled, so a page that lists them on this event sees the restored
  // ones.
  front_.Emit(events::TerminalReconnected(id));
  return SshSessionInfo(*s);
}

base::Result<std::vector<SessionInfo>> SessionsAPI::List() {
  std::vector<SessionInfo> out;
  for (const auto& info : ssh_.List()) {
    // A session can go between List and Get; it is then left out instead of failing the whole
    // list.
    if (auto s = ssh_.Get(info.id)) out.push_back(SshSessionInfo(*s));
  }
  for (const auto& info : shells_.List()) {
    if (auto shell = shells_.Get(info.id)) out.push_back(LocalShellInfo(*shell));
  }
  return out;
}

base::Status SessionsAPI::SetWindowTitle(const std::string& title) {
  front_.SetWindowTitle(title);
  return base::Ok();
}

base::Result<SystemStats> SessionsAPI::SystemStats(const std::string& session_id) {
  std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id);
  if (s == nullptr) return base::Fail(sshconn::kSessionNotFound);
  if (!s->Active()) return base::Fail(sshconn::kSessionNotConnected);
  // Blocks the caller while the remote script runs, which takes at least 0.6 s because of its
  // sleep; a host that does not answer is given up after kStatsTimeout.
  auto out = s->Run(SystemStatsCommand(), kStatsTimeout);
  if (!out) return base::Fail(out.error());
  return ParseSystemStats(*out);
}

}  // namespace quillo::app
