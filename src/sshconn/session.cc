#include "sshconn/session.h"

#include "sshconn/agent.h"
#include "sshconn/errors.h"
#include "sshconn/exit_payload.h"

namespace quillo::sshconn {
namespace {

const base::Error kStillActive("session is still active");

}  // namespace

Session::Session(std::string id, Spec spec, int cols, int rows, EmitFunc emit,
                 std::shared_ptr<const base::Logger> log, SessionOptions options)
    : id_(std::move(id)),
      spec_(std::move(spec)),
      created_at_(std::chrono::system_clock::now()),
      sink_(std::move(emit), id_, termstream::TerminalSink::Road::kShell),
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
  if (shell == nullptr) return base::Fail(kSessionNotConnected);
  return shell->Write(data);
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
  DialOptions options;
  options.timeout = options_.dial_timeout;
  options.ctx = cancel;
  options.conn = options_.conn;
  base::Result<std::shared_ptr<Conn>> conn = Dial(host_keys, spec_, options);
  if (!conn) {
    clear_dialling();
    return std::unexpected(conn.error());
  }

  auto gen = std::make_shared<Generation>(Generation{base::Context::Background().WithCancel()});
  std::weak_ptr<Session> weak = weak_from_this();
  ChannelHandlers handlers{
      [weak](std::string_view data, bool) {
        if (std::shared_ptr<Session> s = weak.lock()) s->OnOutput(data);
      },
      {},
      [weak, gen](const ChannelEnd& end) {
        if (std::shared_ptr<Session> s = weak.lock()) s->Finalize(end, gen);
      },
  };
  base::Result<std::shared_ptr<Channel>> shell = (*conn)->OpenSession(std::move(handlers));
  base::Status st = shell ? base::Ok() : base::Status(std::unexpected(shell.error()));
  if (st) {
    // The page's pace decides how fast this channel is read.
    std::weak_ptr<Channel> reader = *shell;
    sink_.flow().Attach([reader](bool paused) {
      if (std::shared_ptr<Channel> c = reader.lock()) c->PauseReading(paused);
    });
    auto [cols, rows] = Size();
    // libssh 0.10 sends no terminal modes with the request; the server's defaults apply.
    st = (*shell)->RequestPty("xterm", cols > 0 ? cols : 80, rows > 0 ? rows : 24);
  }
  if (!st) {
    (*conn)->Close();
    clear_dialling();
    return st;
  }
  if (spec_.forward_agent) {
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
  }
  st = (*shell)->RequestShell();
  if (!st) {
    finalized_ = true;  // first, so the channel's end announces nothing
    CloseResources();
    gen->done.Cancel();
    return st;
  }
  return base::Ok();
}

void Session::OnOutput(std::string_view data) {
  ring_.Write(data);
  sink_.Output(data);
}

void Session::Finalize(const ChannelEnd& end, const std::shared_ptr<Generation>& gen) {
  {
    base::MutexLock state(&state_mu_);
    if (gen_ != gen) return;  // an establish that never took over
  }
  if (finalized_.exchange(true)) return;
  sink_.Exit(ExitPayload(end));
  CloseResources();
  sink_.Disconnected();
  gen->done.Cancel();
}

void Session::CloseResources() {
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
  if (sftp != nullptr) sftp->Close();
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
