// Session is one SSH connection carrying one interactive login shell on a pseudo-terminal:
// the centre of the terminal road. Everything the shell prints lands in the session's
// ring buffer and goes to the page as "term:<id>:output" (base64 pieces); keystrokes and
// resizes come back through Write and Resize; the end of the shell is announced once per
// connection with "term:<id>:exit" then "term:<id>:disconnected". The object survives a
// redial: its id, ring buffer, event callback and size stay; the connection is new. The
// connection's pump keeps it alive (keepalive@openssh.com every 30 s) and carries later
// channel kinds beside the shell (Client()). A keep-alive unanswered for one interval gives
// "term:<id>:unresponsive", the next sign of life "term:<id>:responsive".
//
// The server's login banner is written to the terminal before the shell's first output.
// A server that refuses the pseudo-terminal or the shell, or whose shell ends at once (an
// SFTP-only account), leaves the connection open for files: the terminal shows what the
// server said and a line saying it offers no shell, and the session ends with the
// connection (closed, or lost).
//
// States: registered (no client) -> connected -> closing (resources closed) -> ended
// (finalized, Done() cancelled) -> connected again through Redial.
//
// Thread safety: every method may be called from any thread. Output and the end events
// are emitted on the connection's pump thread with no session lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "sshconn/conn.h"
#include "sshconn/dial.h"
#include "sshconn/emit.h"
#include "sshconn/host_keys.h"
#include "sshconn/remote_command.h"
#include "sshconn/sftp_client.h"
#include "sshconn/spec.h"
#include "termstream/ring_buffer.h"
#include "termstream/sink.h"

namespace quillo::sshconn {

// Connection settings of the sessions a manager makes; tests shorten them.
struct SessionOptions {
  std::chrono::milliseconds dial_timeout = kDialTimeout;
  ConnOptions conn;
  // Where the terminals' output flows are listed for the page's acknowledgements; none:
  // nothing acknowledges them.
  std::shared_ptr<termstream::FlowTable> flows;
  // How long Write may wait for the server to take the next piece of input: a page's
  // keystrokes or paste must not hang on a silent link until its loss is declared.
  std::chrono::milliseconds input_wait = std::chrono::seconds(5);
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::string id, Spec spec, int cols, int rows, EmitFunc emit, std::shared_ptr<const base::Logger> log,
          SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const Spec& spec() const { return spec_; }
  std::chrono::system_clock::time_point created_at() const { return created_at_; }

  // Sends keystrokes to the shell. "session is closed" once closed, "session is not
  // connected" before the first establish. Goes on as long as the server takes input, but
  // when it takes none of the next 64 KiB for the input wait (a silent link), what is left
  // is dropped and the error says how much went. A write waits for the one before it.
  base::Status Write(std::string_view data);
  // Non-positive sizes are ignored. Before a shell exists only the size is kept.
  base::Status Resize(int cols, int rows);
  std::pair<int, int> Size() const;
  std::string TerminalContext(long n) const { return ring_.Tail(n); }
  // One command on a channel of its own beside the shell; its standard output. A failed
  // command gives RunError's error (`failure`, when given, gets the whole record); one
  // still running after `timeout` is sent KILL and gives kRemoteCommandTimedOut; one still
  // running when `ctx` ends is sent KILL and gives the context's error.
  base::Result<std::string> Run(const base::Context& ctx, const std::string& command, std::chrono::milliseconds timeout,
                                RunError* failure = nullptr);
  base::Result<std::string> Run(const std::string& command, std::chrono::milliseconds timeout,
                                RunError* failure = nullptr) {
    return Run(base::Context::Background(), command, timeout, failure);
  }
  // Standard output and error, line by line (LineWriter), to `on_line` on the connection's
  // thread until the command ends (its exit error, if any) or `ctx` ends (KILL, then the
  // context's error). `on_line` never runs after the return.
  base::Status RunStream(const base::Context& ctx, const std::string& command,
                         std::function<void(std::string_view line)> on_line);
  // Closes the connection's resources; the end events follow from the pump.
  void Close() { CloseResources(); }
  // Cancelled when the current connection has ended and its resources are closed.
  base::Context Done() const;
  std::shared_ptr<Conn> Client() const;
  // The connection's SFTP client, opened on first use and cached until the next
  // establish; "session is not connected" when there is no connection.
  base::Result<std::shared_ptr<SftpClient>> SFTP();
  bool Active() const;
  // Connected without a shell (see above).
  bool NoShell() const { return no_shell_; }
  // Close, or the end of the shell, has closed the current connection's resources.
  bool Closed() const { return closed_; }
  // Establishes again after the shell has ended; "session is still active" otherwise.
  base::Status Redial(const HostKeyCallback& host_keys);

  // For the manager. Establish unless connected already.
  base::Status DialIfIdle(const HostKeyCallback& host_keys);
  // Removed from the registry: closes and never establishes again.
  void Retire();
  // "term:<id>:closed", at most once.
  void EmitClosed();

 private:
  struct Generation {
    base::Context done;
    std::chrono::steady_clock::time_point shell_started;
  };

  base::Status EstablishLocked(const HostKeyCallback& host_keys) REQUIRES(establish_mu_);
  void OnOutput(std::string_view data);
  void OnShellEnd(const ChannelEnd& end, const std::shared_ptr<Generation>& gen);
  void Finalize(const ChannelEnd& end, const std::shared_ptr<Generation>& gen);
  // Keeps the connection for files once the shell is refused or gone; the session ends
  // when the connection does.
  void KeepWithoutShell(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Generation>& gen);
  // `why`: the end of the connection, when it ended by itself.
  void CloseResources(const std::optional<base::Error>& why = std::nullopt);

  const std::string id_;
  const Spec spec_;
  const std::chrono::system_clock::time_point created_at_;
  const termstream::TerminalSink sink_;
  const std::shared_ptr<const base::Logger> log_;
  const SessionOptions options_;

  // Lock order: establish_mu_, write_mu_, sftp_open_mu_, sftp_mu_, state_mu_, size_mu_;
  // state_mu_ and size_mu_ are held only for a field access and never around a call out.
  // Held for a whole establish, so two dials or redials of one session never both connect.
  base::Mutex establish_mu_ ACQUIRED_BEFORE(write_mu_, state_mu_, size_mu_);
  base::Mutex write_mu_ ACQUIRED_BEFORE(state_mu_, size_mu_);  // one write at a time

  mutable base::Mutex state_mu_ ACQUIRED_BEFORE(size_mu_);
  std::shared_ptr<Conn> conn_ GUARDED_BY(state_mu_);
  std::shared_ptr<Channel> shell_ GUARDED_BY(state_mu_);
  std::shared_ptr<Generation> gen_ GUARDED_BY(state_mu_);
  const base::Context registered_done_;  // never cancelled: Done() before the first establish
  std::optional<base::Context> dialling_ GUARDED_BY(state_mu_);  // cancelled by a close while an establish runs

  // Held while the SFTP client opens, so concurrent first uses share one; never on the pump.
  base::Mutex sftp_open_mu_ ACQUIRED_BEFORE(sftp_mu_);
  // Held briefly around the cached client; may be held while state_mu_ is taken.
  base::Mutex sftp_mu_ ACQUIRED_BEFORE(state_mu_);
  std::shared_ptr<SftpClient> sftp_ GUARDED_BY(sftp_mu_);

  mutable base::Mutex size_mu_;
  int cols_ GUARDED_BY(size_mu_);
  int rows_ GUARDED_BY(size_mu_);

  termstream::RingBuffer ring_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> finalized_{false};
  std::atomic<bool> closed_emitted_{false};
  std::atomic<bool> retired_{false};
  std::atomic<bool> no_shell_{false};
  std::atomic<bool> typed_{false};  // keystrokes went to the current shell
};

}  // namespace quillo::sshconn
