#include "sshconn/session.h"

#include <thread>

#include "sshconn/agent.h"
#include "sshconn/errors.h"
#include "sshconn/exit_payload.h"

namespace quillo::sshconn {
namespace {

const base::Error kStillActive("session is still active");

// A shell that ends this soon after the login, before any keystroke, was never a shell for
// the user (ForceCommand internal-sftp, nologin): the connection stays for files.
constexpr auto kShellEndsAtOnce = std::chrono::seconds(3);
// How often the watcher of a shell-less connection looks whether it has ended.
constexpr auto kNoShellWatch = std::chrono::milliseconds(200);

const char kNoShellNotice[] = "\r\n\x1b[33m[the server offers no shell: files stay available until the tab is closed]\x1b[0m\r\n";

// Input is sent in pieces of this size, each given the input wait.
constexpr std::size_t kInputPiece = 64 * 1024;

}  // namespace

Session::Session(std::string id, Spec spec, int cols, int rows, EmitFunc emit,
                 std::shared_ptr<const base::Logger> log, SessionOptions options)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      created_at_(std::chrono::system_clock::now()),
      sink_(std::move(emit), id_, termstream::TerminalSink::Road::kShell, options.flows),
      log_(log ? std::move(log) : std::make_shared<base::Logger>()),
      options_(options),
      registered_done_(base::Context::Background().WithCancel()),
      cols_(cols),
      rows_(rows),
      ring_(termstream::kTerminalRingBytes) {}

Session::~Session() { CloseResources(); }

base::Status Session::Write(std::string_view data) {
  base::MutexLock lock(&write_mu_);
  if (closed_) return base::Fail(kSessionClosed);
  std::shared_ptr<Channel> shell;
  {
    base::MutexLock state(&state_mu_);
    shell = shell_;
  }
  if (shell == nullptr) return base::Fail(no_shell_ ? kNoShell : kSessionNotConnected);
  typed_ = true;
  // Each piece gets the input wait: a long paste goes on as long as the server takes it, and
  // a server that takes nothing holds the caller no longer than that.
  std::size_t done = 0;
  while (done < data.size()) {
    std::string_view piece = data.substr(done, kInputPiece);
    base::Context wait = base::Context::Background().WithTimeout(options_.input_wait);
    std::size_t sent = 0;
    base::Status st = shell->Write(piece, wait, sent);
    done += sent;
    if (st) continue;
    if (!wait.Done()) return st;
    return base::Fail(base::Error::Wrapping(kInputNotTaken.message() + " (" + std::to_string(done) + " of " +
                                                std::to_string(data.size()) + " bytes sent)",
                                            kInputNotTaken));
  }
  return base::Ok();
}

base::Status Session::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return base::Ok();
  {
    base::MutexLock lock(&size_mu_);
    cols_ = cols;
    rows_ = rows;
  }
  std::shared_ptr<Channel> shell;
  {
    base::MutexLock state(&state_mu_);
    shell = shell_;
  }
  if (shell == nullptr) return base::Ok();
  return shell->ChangeWindow(cols, rows);
}

std::pair<int, int> Session::Size() const {
  base::MutexLock lock(&size_mu_);
  return {cols_, rows_};
}

base::Context Session::Done() const {
  base::MutexLock lock(&state_mu_);
  return gen_ ? gen_->done : registered_done_;
}

std::shared_ptr<Conn> Session::Client() const {
  base::MutexLock lock(&state_mu_);
  return conn_;
}

base::Result<std::shared_ptr<SftpClient>> Session::SFTP() {
  base::MutexLock open_lock(&sftp_open_mu_);
  {
    base::MutexLock lock(&sftp_mu_);
    // A client whose channel ended is replaced by a new one on the same connection.
    if (sftp_ != nullptr && !sftp_->Dead()) return sftp_;
  }
  std::shared_ptr<Conn> conn = Client();
  if (conn == nullptr) return base::Fail(kSessionNotConnected);
  auto client = OpenSftp(conn);
  if (!client) return base::Fail(client.error());
  base::MutexLock lock(&sftp_mu_);
  // Kept only while its connection is still the session's: a redial may have raced it.
  if (Client() == conn) sftp_ = *client;
  return *client;
}

bool Session::Active() const { return Client() != nullptr && !finalized_; }

base::Status Session::Redial(const HostKeyCallback& host_keys) {
  base::MutexLock lock(&establish_mu_);
  if (!finalized_) return base::Fail(kStillActive);
  return EstablishLocked(host_keys);
}

base::Status Session::DialIfIdle(const HostKeyCallback& host_keys) {
  base::MutexLock lock(&establish_mu_);
  if (Client() != nullptr && !finalized_) return base::Ok();
  return EstablishLocked(host_keys);
}

base::Status Session::EstablishLocked(const HostKeyCallback& host_keys) {
  base::Context cancel = base::Context::Background().WithCancel();
  {
    base::MutexLock state(&state_mu_);
    if (retired_) return base::Fail(kSessionClosed);
    dialling_ = cancel;
  }
  auto clear_dialling = [&] {
    base::MutexLock state(&state_mu_);
    dialling_.reset();
  };
  std::string banner;
  DialOptions options;
  options.timeout = options_.dial_timeout;
  options.ctx = cancel;
  options.conn = options_.conn;
  options.banner = &banner;
  std::weak_ptr<Session> self = weak_from_this();
  options.conn.on_silence = [self](bool silent) {
    if (std::shared_ptr<Session> s = self.lock()) s->sink_.Responsive(!silent);
  };
  base::Result<std::shared_ptr<Conn>> conn = Dial(host_keys, spec_, options);
  if (!conn) {
    clear_dialling();
    return std::unexpected(conn.error());
  }

  auto gen = std::make_shared<Generation>(
      Generation{base::Context::Background().WithCancel(), std::chrono::steady_clock::now()});
  std::weak_ptr<Session> weak = weak_from_this();
  ChannelHandlers handlers{
      [weak](std::string_view data, bool) {
        if (std::shared_ptr<Session> s = weak.lock()) s->OnOutput(data);
      },
      {},
      [weak, gen](const ChannelEnd& end) {
        if (std::shared_ptr<Session> s = weak.lock()) s->OnShellEnd(end, gen);
      },
  };
  base::Result<std::shared_ptr<Channel>> shell = (*conn)->OpenSession(std::move(handlers));
  if (!shell) {
    (*conn)->Close();
    clear_dialling();
    return std::unexpected(shell.error());
  }
  // The page's pace decides how fast this channel is read.
  std::weak_ptr<Channel> reader = *shell;
  sink_.flow().Attach([reader](bool paused) {
    if (std::shared_ptr<Channel> c = reader.lock()) c->PauseReading(paused);
  });
  auto [cols, rows] = Size();
  // libssh 0.10 sends no terminal modes with the request; the server's defaults apply.
  base::Status st = (*shell)->RequestPty("xterm", cols > 0 ? cols : 80, rows > 0 ? rows : 24);
  // A server that refuses the terminal (an SFTP-only server) keeps the connection for files.
  if (!st && (*conn)->Closed()) {
    (*conn)->Close();
    clear_dialling();
    return st;
  }
  bool refused = !st;
  if (!refused && spec_.forward_agent) {
    if (base::Status fwd = RequestAgentForwarding(**conn, **shell); !fwd) {
      log_->Warn("agent forwarding unavailable", {{"err", fwd.error().message()}});
    }
  }
  {
    base::MutexLock sftp_lock(&sftp_mu_);
    base::MutexLock state(&state_mu_);
    dialling_.reset();
    if (cancel.Done() || retired_) {
      (*conn)->Close();
      return base::Fail(kSessionClosed);
    }
    sftp_.reset();  // the previous connection's client went with it
    conn_ = *conn;
    shell_ = *shell;
    gen_ = gen;
    closed_ = false;
    finalized_ = false;
    no_shell_ = false;
    typed_ = false;
  }
  if (!banner.empty()) OnOutput(banner);
  if (!refused) {
    st = (*shell)->RequestShell();
    if (!st && (*conn)->Closed()) {
      finalized_ = true;  // first, so the channel's end announces nothing
      CloseResources();
      gen->done.Cancel();
      return st;
    }
    refused = !st;
  }
  if (refused) KeepWithoutShell(*conn, gen);
  return base::Ok();
}

void Session::OnOutput(std::string_view data) {
  ring_.Write(data);
  sink_.Output(data);
}

void Session::OnShellEnd(const ChannelEnd& end, const std::shared_ptr<Generation>& gen) {
  if (no_shell_) return;  // the connection's end ends the session now
  std::shared_ptr<Conn> conn;
  {
    base::MutexLock state(&state_mu_);
    if (gen_ != gen) return;  // an establish that never took over
    conn = conn_;
  }
  bool at_once = !end.error && !typed_ && std::chrono::steady_clock::now() - gen->shell_started < kShellEndsAtOnce;
  if (at_once && conn != nullptr && !conn->Closed() && !closed_) {
    KeepWithoutShell(conn, gen);
    return;
  }
  Finalize(end, gen);
}

void Session::KeepWithoutShell(const std::shared_ptr<Conn>& conn, const std::shared_ptr<Generation>& gen) {
  std::shared_ptr<Channel> shell;
  {
    base::MutexLock state(&state_mu_);
    if (gen_ != gen) return;
    no_shell_ = true;
    shell = std::move(shell_);
  }
  if (shell != nullptr) shell->Close();
  OnOutput(kNoShellNotice);
  std::weak_ptr<Session> weak = weak_from_this();
  std::thread([weak, conn, gen] {
    while (!conn->WaitEnded(kNoShellWatch)) {
      if (gen->done.Done()) return;
    }
    if (std::shared_ptr<Session> s = weak.lock()) s->Finalize(ChannelEnd{.error = kConnectionClosed}, gen);
  }).detach();
}

void Session::Finalize(const ChannelEnd& end, const std::shared_ptr<Generation>& gen) {
  {
    base::MutexLock state(&state_mu_);
    if (gen_ != gen) return;  // an establish that never took over
  }
  if (finalized_.exchange(true)) return;
  sink_.Exit(ExitPayload(end));
  CloseResources(end.error);
  sink_.Disconnected();
  gen->done.Cancel();
}

void Session::CloseResources(const std::optional<base::Error>& why) {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Channel> shell;
  {
    base::MutexLock state(&state_mu_);
    if (dialling_) dialling_->Cancel();
    if (closed_.exchange(true)) return;
    conn = conn_;
    shell = shell_;
  }
  std::shared_ptr<SftpClient> sftp;
  {
    base::MutexLock sftp_lock(&sftp_mu_);
    sftp = sftp_;
  }
  if (sftp != nullptr) sftp->Close(why);
  if (shell != nullptr) shell->Close();
  if (conn != nullptr) conn->Close();
}

void Session::Retire() {
  retired_ = true;
  CloseResources();
}

void Session::EmitClosed() {
  if (!closed_emitted_.exchange(true)) sink_.Closed();
}

}  // namespace quillo::sshconn
