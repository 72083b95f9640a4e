#include "sshconn/conn.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>  // ssh_send_keepalive lives here but serves clients too
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <utility>

namespace quillo::sshconn {

const base::Error kChannelClosed("channel is closed");
const base::Error kConnectionClosed("connection closed");
const base::Error kNoAnswer("no answer from the server");
const base::Error kKeepAliveOverdue("the server stopped answering keep-alives");
const base::Error kChannelRefused("the server refused another channel on this connection");

namespace {

// One ssh_channel_write at most this much; libssh cuts packets itself, this only bounds how
// long one writer holds the connection mutex.
constexpr std::size_t kMaxWriteChunk = 64 * 1024;

base::Error SshError(std::string_view what, ssh_session s) {
  std::string text(what);
  const char* e = s != nullptr ? ssh_get_error(s) : nullptr;
  text += ": ";
  text += (e != nullptr && *e != '\0') ? e : "unknown error";
  return base::Error(std::move(text));
}

// What a terminal's server may hold of our input at most. With echo off on a line-mode
// terminal, OpenSSH answers each write to the terminal with an SSH_MSG_IGNORE as long as
// that write, outside any window; libssh refuses packets over 256 KiB and ends the
// connection ("Packet len too high"). The server writes at most what it holds, and it
// holds at most what it has not yet acknowledged by a window adjust.
constexpr uint32_t kMaxPtyUnconsumed = 192 * 1024;

// Data handed on per channel and round, so a pause from its consumer takes effect soon.
constexpr std::size_t kDrainSlice = 256 * 1024;
// Socket reads (of libssh's 4 KiB) per pump round: a slice's worth.
constexpr std::size_t kReadsPerRound = kDrainSlice / 4096;

const base::Error kWouldBlockPump("operation would block the connection's own thread");

// However short the keep-alive interval, a server gets this long to answer one.
constexpr std::chrono::milliseconds kMinOverdue{2000};

// Ports in the dynamic range asked for, one after another, for a remote listen on port 0;
// each refusal is most likely a port in use.
constexpr int kChosenPortTries = 8;

}  // namespace

// ---- Channel ----

Channel::Channel(std::shared_ptr<Conn> conn, ChannelHandlers handlers)
    : conn_(std::move(conn)), handlers_(std::move(handlers)) {}

Channel::~Channel() = default;

base::Status Channel::Write(std::string_view data) {
  base::MutexLock lock(&conn_->mu_);
  std::size_t sent = 0;
  return WriteLocked(data, nullptr, sent);
}

base::Status Channel::Write(std::string_view data, const base::Context& ctx, std::size_t& sent) {
  // Declared before the lock, so it is removed after the lock is let go: its callback
  // takes the lock.
  base::CancelCallback wake(ctx, [this] {
    base::MutexLock lock(&conn_->mu_);
    conn_->cv_.SignalAll();
  });
  base::MutexLock lock(&conn_->mu_);
  sent = 0;
  return WriteLocked(data, &ctx, sent);
}

base::Status Channel::WriteLocked(std::string_view data, const base::Context* ctx, std::size_t& sent) {
  Conn& c = *conn_;
  c.mu_.AssertHeld();  // both Writes hold it
  while (!data.empty()) {
    if (c.dead_) return base::Fail(*c.dead_);
    if (ch_ == nullptr || close_requested_ || remote_closed_) return base::Fail(kChannelClosed);
    const uint32_t window = ssh_channel_window_size(ch_);
    window_max_ = std::max(window_max_, window);
    uint32_t room = window;
    if (pty_) {
      const uint32_t unconsumed = window_max_ - window;
      room = unconsumed >= kMaxPtyUnconsumed ? 0 : std::min(window, kMaxPtyUnconsumed - unconsumed);
    }
    int n = 0;
    if (room > 0) {
      std::size_t want = std::min<std::size_t>({data.size(), room, kMaxWriteChunk});
      n = ssh_channel_write(ch_, data.data(), static_cast<uint32_t>(want));
      if (n == SSH_ERROR) {
        // A write that fails because the connection is gone says so as its end will.
        if (std::optional<base::Error> lost = c.LostLocked()) return base::Fail(*lost);
        return base::Fail(SshError("write", c.session_));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
      sent += static_cast<std::size_t>(n);
    }
    if (n == 0) {
      // The window (or the terminal's share of it) is spent: let the pump flush and take the
      // server's window adjust.
      if (c.OnPumpThread()) return base::Fail(kWouldBlockPump);
      c.KickToFlushLocked();
      if (ctx != nullptr && ctx->Done()) return base::Fail(ctx->Err().value_or(base::kCanceled));
      c.cv_.Wait(&c.mu_);
    }
  }
  c.KickToFlushLocked();
  return base::Ok();
}

base::Status Channel::Request(std::string_view what, const std::function<int(ssh_channel_struct*)>& op) {
  base::MutexLock lock(&conn_->mu_);
  return conn_->CallLocked(what, this, [&] { return op(ch_); });
}

base::Status Channel::SendEof() {
  return Request("send eof", [](ssh_channel ch) { return ssh_channel_send_eof(ch); });
}

base::Status Channel::RequestPty(const std::string& term, int cols, int rows) {
  return Request("request pty", [&](ssh_channel ch) {
    pty_ = true;  // under the connection's mutex, like every field Write reads
    return ssh_channel_request_pty_size(ch, term.c_str(), cols, rows);
  });
}

base::Status Channel::RequestShell() {
  return Request("start shell", [](ssh_channel ch) { return ssh_channel_request_shell(ch); });
}

base::Status Channel::RequestExec(const std::string& command) {
  return Request("start command", [&](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); });
}

base::Status Channel::RequestSubsystem(const std::string& name) {
  return Request("start subsystem", [&](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); });
}

base::Status Channel::RequestAgentForwarding() {
  return Request("auth-agent-req", [](ssh_channel ch) { return ssh_channel_request_auth_agent(ch); });
}

base::Status Channel::ChangeWindow(int cols, int rows) {
  return Request("window change", [&](ssh_channel ch) { return ssh_channel_change_pty_size(ch, cols, rows); });
}

base::Status Channel::SendSignal(const std::string& name) {
  return Request("send signal", [&](ssh_channel ch) { return ssh_channel_request_send_signal(ch, name.c_str()); });
}

void Channel::PauseReading(bool paused) {
  base::MutexLock lock(&conn_->mu_);
  if (read_paused_ == paused) return;
  read_paused_ = paused;
  if (!paused && held_) conn_->Kick();
}

void Channel::WidenWindow(std::size_t bytes) {
  base::MutexLock lock(&conn_->mu_);
  wide_window_ = std::min<std::size_t>(bytes, UINT32_MAX / 2);
  unadjusted_ = wide_window_;  // widened on the next round
  spill_.reset(new char[wide_window_]);  // untouched pages stay unallocated
  conn_->Kick();
}

void Channel::Close() {
  base::MutexLock lock(&conn_->mu_);
  if (ch_ == nullptr || close_requested_) return;
  close_requested_ = true;
  conn_->Kick();
}

void ReleaseThreadCrypto() { OPENSSL_thread_stop(); }

// ---- HandedSocket ----

HandedSocket::HandedSocket(int fd) : fd_(fd) {
  struct stat st{};
  if (fstat(fd, &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
}

bool HandedSocket::StillOurs() const {
  struct stat st{};
  return fd_ >= 0 && ino_ != 0 && fstat(fd_, &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_;
}

void HandedSocket::Shutdown() const {
  if (StillOurs()) shutdown(fd_, SHUT_RDWR);
}

void HandedSocket::Close() {
  if (StillOurs()) close(fd_);
  fd_ = -1;
}

// ---- Conn ----

namespace {

// Pumps still running in this process. Never destroyed: a pump may end during exit.
struct LivePumps {
  base::Mutex mu;
  base::CondVar cv;
  int count GUARDED_BY(mu) = 0;
};

LivePumps& Pumps() {
  static LivePumps* pumps = new LivePumps;
  return *pumps;
}

}  // namespace

bool Conn::WaitAllEnded(std::chrono::milliseconds timeout) {
  LivePumps& p = Pumps();
  base::MutexLock lock(&p.mu);
  return p.cv.WaitFor(&p.mu, timeout, [&] {
    p.mu.AssertHeld();
    return p.count == 0;
  });
}

std::shared_ptr<Conn> Conn::Start(ssh_session_struct* session, HandedSocket socket, std::string remote,
                                  ConnOptions options) {
  std::shared_ptr<Conn> c(new Conn(session, socket, std::move(remote), options));
  // The pump keeps its connection alive until it has freed libssh's session; the thread
  // id is set under the mutex, which Run takes first.
  base::MutexLock lock(&c->mu_);
  {
    LivePumps& pumps = Pumps();
    base::MutexLock count_lock(&pumps.mu);
    pumps.count++;
  }
  c->pump_ = std::thread([self = c] { self->Run(); });
  return c;
}

Conn::Conn(ssh_session_struct* session, HandedSocket socket, std::string remote, ConnOptions options)
    : remote_(std::move(remote)), options_(options), fd_(socket.fd()), socket_(socket), session_(session) {
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ssh_set_blocking(session_, 0);
  event_ = ssh_event_new();
  ssh_event_add_session(event_, session_);
  session_callbacks_ = std::make_unique<ssh_callbacks_struct>();
  std::memset(session_callbacks_.get(), 0, sizeof(ssh_callbacks_struct));
  ssh_callbacks_init(session_callbacks_.get());
  session_callbacks_->userdata = this;
  session_callbacks_->channel_open_request_auth_agent_function = &Conn::OnAgentChannelOpen;
  ssh_set_callbacks(session_, session_callbacks_.get());
  socket_counter_ = std::make_unique<ssh_counter_struct>();
  ssh_set_counters(session_, socket_counter_.get(), nullptr);
  next_keepalive_ = std::chrono::steady_clock::now() + options_.keepalive_interval;
}

Conn::~Conn() {
  // The pump holds a reference while it runs: by now it has ended, or this is its last act.
  if (pump_.joinable()) {
    if (OnPumpThread()) {
      pump_.detach();
    } else {
      pump_.join();
    }
  }
}

void Conn::Kick() {
  if (wake_fd_ < 0) return;  // the pump has ended
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;  // a full counter already wakes the pump
}

void Conn::KickToFlushLocked() {
  // The pump polls for writability while libssh holds unsent bytes; without any, it already
  // waits for the socket, and a wake-up would only spin it.
  if (session_ != nullptr && (ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) Kick();
}

void Conn::Close() {
  base::MutexLock lock(&mu_);
  if (stop_ || dead_) return;
  stop_ = true;
  Kick();
}

bool Conn::Closed() const {
  base::MutexLock lock(&mu_);
  return stop_ || dead_.has_value();
}

bool Conn::WaitEnded(std::chrono::milliseconds timeout) const {
  base::MutexLock lock(&end_mu_);
  return end_cv_.WaitFor(&end_mu_, timeout, [&] {
    end_mu_.AssertHeld();
    return ended_;
  });
}

base::Result<std::shared_ptr<Channel>> Conn::OpenSession(ChannelHandlers handlers) {
  return OpenChannel(std::move(handlers), "open session", [](ssh_channel ch) { return ssh_channel_open_session(ch); });
}

base::Result<std::shared_ptr<Channel>> Conn::OpenChannel(ChannelHandlers handlers, std::string_view what,
                                                         const std::function<int(ssh_channel_struct*)>& open) {
  base::MutexLock lock(&mu_);
  if (dead_) return base::Fail(*dead_);
  if (stop_) return base::Fail(kConnectionClosed);
  ssh_channel ch = ssh_channel_new(session_);
  if (ch == nullptr) return base::Fail(SshError(what, session_));
  std::shared_ptr<Channel> c = RegisterLocked(std::move(handlers), ch);
  base::Status st = CallLocked(what, c.get(), [&] { return open(c->ch_); });
  if (!st) {
    // The caller sees only the error: nothing more is delivered, the pump frees it. A
    // channel the server refused has no number there, so no close may be sent for it
    // (libssh would address channel 0, the shell).
    c->muted_ = true;
    c->close_requested_ = true;
    c->local_closed_ = true;
    Kick();
    // libssh's text for an open the server answered with a refusal (MaxSessions reached,
    // channels prohibited), as opposed to a lost connection.
    if (!dead_ && st.error().message().find("Channel opening failure") != std::string::npos) {
      return base::Fail(base::Error::WithDetail(kChannelRefused, st.error().message()));
    }
    return std::unexpected(st.error());
  }
  return c;
}

std::shared_ptr<Channel> Conn::RegisterLocked(ChannelHandlers handlers, ssh_channel_struct* ch) {
  std::shared_ptr<Channel> c(new Channel(shared_from_this(), std::move(handlers)));
  c->ch_ = ch;
  c->callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
  auto* cb = c->callbacks_.get();
  std::memset(cb, 0, sizeof *cb);
  ssh_callbacks_init(cb);
  cb->userdata = c.get();
  cb->channel_data_function = &Conn::OnData;
  cb->channel_eof_function = &Conn::OnEof;
  cb->channel_close_function = &Conn::OnClose;
  cb->channel_exit_status_function = &Conn::OnExitStatus;
  cb->channel_exit_signal_function = &Conn::OnExitSignal;
  ssh_set_channel_callbacks(ch, cb);
  channels_[ch] = c;
  return c;
}

base::Result<std::shared_ptr<Channel>> Conn::OpenDirectTcp(ChannelHandlers handlers, const std::string& host,
                                                           int port) {
  return OpenChannel(std::move(handlers), "open direct tcp channel", [&](ssh_channel ch) {
    return ssh_channel_open_forward(ch, host.c_str(), port, "127.0.0.1", 0);
  });
}

base::Status Conn::GlobalRequest(std::string_view what, const std::function<int()>& op) {
  if (OnPumpThread()) return base::Fail(kWouldBlockPump);
  auto deadline = std::chrono::steady_clock::now() + options_.answer_wait;
  // The mutex is held throughout, reading the socket here: the pump would otherwise take
  // the answer, and libssh reads a bound port from the last packet it processed.
  base::MutexLock lock(&mu_);
  auto run = [&](const std::function<int()>& call) -> int {
    mu_.AssertHeld();
    for (;;) {
      if (dead_ || stop_) return SSH_ERROR;
      int rc = call();
      if (rc != SSH_AGAIN) return rc;
      if (std::chrono::steady_clock::now() >= deadline) return SSH_AGAIN;
      short events = POLLIN;
      if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
      pollfd p{fd_, events, 0};
      (void)poll(&p, 1, 50);
    }
  };
  // Empty the reply slot first: a cancel of nothing either only collects the answer to a
  // keep-alive still in the slot, or is sent and refused. Either way the slot is free after.
  int rc = run([&] {
    mu_.AssertHeld();
    return ssh_channel_cancel_forward(session_, "", 0);
  });
  if (rc != SSH_AGAIN) rc = run(op);
  Kick();  // deliveries may have been queued meanwhile
  if (dead_) return base::Fail(*dead_);
  if (stop_) return base::Fail(kConnectionClosed);
  if (rc == SSH_AGAIN) return base::Fail(base::Error::Wrap(what, kNoAnswer));
  if (rc != SSH_OK) return base::Fail(SshError(what, session_));
  return base::Ok();
}

base::Result<int> Conn::ListenForward(const std::string& address, int port) {
  auto ask = [&](int want) {
    return GlobalRequest("remote listen", [&] {
      mu_.AssertHeld();  // GlobalRequest runs it under the lock
      return ssh_channel_listen_forward(session_, address.c_str(), want, nullptr);
    });
  };
  if (port != 0) {
    base::Status st = ask(port);
    return st ? base::Result<int>(port) : std::unexpected(st.error());
  }
  // For port 0 the port is of our choosing, not the server's: libssh reads a chosen port
  // from the last packet it processed, which is another one when more came in with the
  // reply (a terminal's output, say), and a listener whose port we cannot name could never
  // be cancelled. A refusal most likely means the port is in use: another one is tried.
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> dynamic_ports(49152, 65535);
  base::Status st = base::Ok();
  for (int i = 0; i < kChosenPortTries; i++) {
    const int want = dynamic_ports(pick);
    st = ask(want);
    if (st) return want;
    if (Closed() || st.error().Is(kNoAnswer)) break;
  }
  return std::unexpected(st.error());
}

base::Status Conn::CancelForward(const std::string& address, int port) {
  return GlobalRequest("cancel remote listen", [&] {
    mu_.AssertHeld();  // GlobalRequest runs it under the lock
    return ssh_channel_cancel_forward(session_, address.c_str(), port);
  });
}

void Conn::ServeForwardedChannels(int port, std::function<ChannelHandlers(std::shared_ptr<Channel>)> make) {
  base::MutexLock lock(&mu_);
  forwarded_channels_[port] = std::move(make);
  if (!message_callback_set_ && session_ != nullptr) {
    ssh_set_message_callback(session_, &Conn::OnMessage, this);
    message_callback_set_ = true;
  }
}

void Conn::StopForwardedChannels(int port) {
  base::MutexLock lock(&mu_);
  forwarded_channels_.erase(port);
}

void Conn::ServeAgentChannels(std::function<ChannelHandlers(std::shared_ptr<Channel>)> make) {
  base::MutexLock lock(&mu_);
  agent_channels_ = std::move(make);
}

base::Status Conn::CallLocked(std::string_view what, Channel* channel, const std::function<int()>& op) {
  // While a request waits for its answer the pump leaves its channel alone: a quick
  // command's answer and its close may arrive in one round, and reaping the channel then
  // would lose the answer.
  struct Busy {
    Channel* c;
    Conn* conn;
    explicit Busy(Channel* ch, Conn* cn) : c(ch), conn(cn) {
      if (c != nullptr) c->busy_++;
    }
    ~Busy() {
      conn->mu_.AssertHeld();  // CallLocked's caller holds it
      if (c != nullptr && --c->busy_ == 0) conn->Kick();
    }
  } busy(channel, this);
  const auto deadline = std::chrono::steady_clock::now() + options_.answer_wait;
  for (;;) {
    if (dead_) return base::Fail(*dead_);
    if (channel != nullptr && (channel->ch_ == nullptr || channel->close_requested_)) {
      return base::Fail(kChannelClosed);
    }
    int rc = op();
    Kick();  // libssh may have queued deliveries or unsent bytes while we held the mutex
    if (rc == SSH_OK) return base::Ok();
    if (rc == SSH_AGAIN && channel != nullptr && channel->remote_closed_) return base::Fail(kChannelClosed);
    if (rc != SSH_AGAIN) return base::Fail(SshError(what, session_));
    if (OnPumpThread()) return base::Fail(kWouldBlockPump);
    if (std::chrono::steady_clock::now() >= deadline) return base::Fail(base::Error::Wrap(what, kNoAnswer));
    const std::uint64_t round = rounds_;
    cv_.WaitUntil(&mu_, deadline, [&] {
      mu_.AssertHeld();
      return rounds_ != round;
    });
  }
}

// ---- libssh callbacks: run under mu_, on whichever thread is inside libssh ----

int Conn::OnData(ssh_session_struct*, ssh_channel_struct*, void* data, uint32_t len, int is_stderr, void* user) {
  auto* c = static_cast<Channel*>(user);
  Conn& conn = *c->conn_;
  conn.mu_.AssertHeld();
  // libssh offers everything it holds for the stream with each packet. What is not taken
  // stays there, and its window stays shut while it holds that much.
  if (c->read_paused_ || !c->pending_[0].empty() || !c->pending_[1].empty() || c->round_bytes_ >= kDrainSlice) {
    c->held_ = true;
    return 0;
  }
  uint32_t take = std::min<uint32_t>(len, static_cast<uint32_t>(kDrainSlice - c->round_bytes_));
  if (take < len) c->held_ = true;
  c->round_bytes_ += take;
  c->unadjusted_ += take;
  auto it = conn.channels_.find(c->ch_);
  if (it != conn.channels_.end()) {
    conn.queue_.push_back(Delivery{is_stderr ? Delivery::kStderr : Delivery::kData, it->second,
                                   std::string(static_cast<const char*>(data), take), {}});
  }
  return static_cast<int>(take);
}

void Conn::OnEof(ssh_session_struct*, ssh_channel_struct*, void* user) {
  auto* c = static_cast<Channel*>(user);
  Conn& conn = *c->conn_;
  conn.mu_.AssertHeld();
  if (c->held_) {
    c->eof_held_ = true;
    return;
  }
  auto it = conn.channels_.find(c->ch_);
  if (it != conn.channels_.end()) conn.queue_.push_back(Delivery{Delivery::kEof, it->second, {}, {}});
}

void Conn::OnClose(ssh_session_struct*, ssh_channel_struct*, void* user) {
  static_cast<Channel*>(user)->remote_closed_ = true;
}

void Conn::OnExitStatus(ssh_session_struct*, ssh_channel_struct*, int status, void* user) {
  static_cast<Channel*>(user)->end_.exit_status = status;
}

void Conn::OnExitSignal(ssh_session_struct*, ssh_channel_struct*, const char* signal, int, const char*, const char*,
                        void* user) {
  static_cast<Channel*>(user)->end_.exit_signal = signal != nullptr ? signal : "";
}

ssh_channel_struct* Conn::OnAgentChannelOpen(ssh_session_struct* session, void* user) {
  auto* conn = static_cast<Conn*>(user);
  conn->mu_.AssertHeld();
  if (!conn->agent_channels_) return nullptr;
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) return nullptr;
  std::shared_ptr<Channel> c = conn->RegisterLocked({}, ch);
  // Set before the mutex is released, so before anything can be delivered.
  c->handlers_ = conn->agent_channels_(c);
  return ch;
}

int Conn::OnMessage(ssh_session_struct* session, ssh_message_struct* msg, void* user) {
  // 1 asks libssh for its default answer: a refusal.
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN || ssh_message_subtype(msg) != SSH_CHANNEL_FORWARDED_TCPIP) {
    return 1;
  }
  auto* conn = static_cast<Conn*>(user);
  conn->mu_.AssertHeld();
  auto it = conn->forwarded_channels_.find(ssh_message_channel_request_open_destination_port(msg));
  if (it == conn->forwarded_channels_.end()) return 1;
  ssh_channel ch = ssh_channel_new(session);
  if (ch == nullptr) return 1;
  std::shared_ptr<Channel> c = conn->RegisterLocked({}, ch);
  c->handlers_ = it->second(c);
  if (ssh_message_channel_request_open_reply_accept_channel(msg, ch) != SSH_OK) {
    c->close_requested_ = true;  // its on_end reports the failure
  }
  return 0;
}

// ---- the pump ----

void Conn::EndChannelLocked(const std::shared_ptr<Channel>& c, const base::Error& error, bool send_close) {
  if (!c->remote_closed_ && !c->end_.error) c->end_.error = error;
  if (c->ch_ != nullptr) {
    ssh_remove_channel_callbacks(c->ch_, c->callbacks_.get());
    if (send_close && !c->local_closed_) ssh_channel_close(c->ch_);
    c->local_closed_ = true;
    ssh_channel_free(c->ch_);  // libssh defers the free until the server's close arrives
    c->ch_ = nullptr;
  }
  queue_.push_back(Delivery{Delivery::kEnd, c, {}, c->end_});
}

void Conn::ReapChannelsLocked() {
  for (auto it = channels_.begin(); it != channels_.end();) {
    Channel& c = *it->second;
    // A channel the server closed waits until the data it holds has been handed on.
    bool ended = c.close_requested_ || (c.remote_closed_ && !c.held_);
    if (ended && c.busy_ == 0) {
      EndChannelLocked(it->second, kChannelClosed, /*send_close=*/true);
      it = channels_.erase(it);
    } else {
      ++it;
    }
  }
}

bool Conn::DrainHeldLocked() {
  bool more = false;
  for (auto& [ch, c] : channels_) {
    if (!c->held_ || c->read_paused_ || c->close_requested_) continue;
    if (c->pending_[0].empty() && c->pending_[1].empty()) TakeAllLocked(*c);
    for (int is_stderr = 0; is_stderr < 2 && c->round_bytes_ < kDrainSlice; ++is_stderr) {
      std::string& pending = c->pending_[is_stderr];
      if (pending.empty()) continue;
      std::size_t n = std::min(pending.size(), kDrainSlice - c->round_bytes_);
      queue_.push_back(Delivery{is_stderr ? Delivery::kStderr : Delivery::kData, c, pending.substr(0, n), {}});
      pending.erase(0, n);
      c->round_bytes_ += n;
    }
    if (!c->pending_[0].empty() || !c->pending_[1].empty() || ssh_channel_poll(ch, 0) > 0 ||
        ssh_channel_poll(ch, 1) > 0) {
      more = true;
      continue;
    }
    c->held_ = false;
    if (c->eof_held_) {
      c->eof_held_ = false;
      queue_.push_back(Delivery{Delivery::kEof, c, {}, {}});
    }
  }
  return more;
}

void Conn::TakeAllLocked(Channel& c) {
  for (int is_stderr = 0; is_stderr < 2; ++is_stderr) {
    int held = ssh_channel_poll(c.ch_, is_stderr);  // what libssh holds (or EOF, or an error)
    if (held <= 0) continue;
    std::string& pending = c.pending_[is_stderr];
    pending.resize(static_cast<std::size_t>(held));
    std::size_t got = 0;
    while (got < pending.size()) {
      int n = ssh_channel_read_nonblocking(c.ch_, pending.data() + got, static_cast<uint32_t>(pending.size() - got),
                                           is_stderr);
      if (n <= 0) break;  // an error the next round notices
      got += static_cast<std::size_t>(n);
    }
    pending.resize(got);
  }
}

void Conn::WidenWindowsLocked() {
  for (auto& [ch, c] : channels_) {
    if (c->wide_window_ == 0 || c->held_ || c->close_requested_ || c->unadjusted_ < c->wide_window_ / 4) continue;
    c->unadjusted_ = 0;
    // libssh widens the window to what a read asks for beyond what it holds, which is
    // nothing here. The read may process packets; what it then hands back (it could not be
    // delivered this round) is held like any other data.
    int n = ssh_channel_read_timeout(ch, c->spill_.get(), static_cast<uint32_t>(c->wide_window_), 0, 0);
    if (n > 0) {
      c->pending_[0].append(c->spill_.get(), static_cast<std::size_t>(n));
      c->held_ = true;
    }
  }
}

void Conn::NoteServerSentLocked() {
  if (socket_counter_->in_bytes == heard_bytes_) return;
  heard_bytes_ = socket_counter_->in_bytes;
  unanswered_since_.reset();
  SetSilentLocked(false);
}

void Conn::SetSilentLocked(bool silent) {
  if (silent_ == silent) return;
  silent_ = silent;
  silence_news_ = silent;
}

std::optional<base::Error> Conn::KeepAliveLocked(std::chrono::steady_clock::time_point now) {
  // Any packet proves the server alive; after a keep-alive it owes at least its answer.
  const auto overdue = std::max<std::chrono::milliseconds>(kKeepAliveMisses * options_.keepalive_interval, kMinOverdue);
  if (unanswered_since_ && now - *unanswered_since_ >= overdue) {
    return base::Error::Wrap("connection lost", kKeepAliveOverdue);
  }
  if (unanswered_since_ && now - *unanswered_since_ >= options_.keepalive_interval) SetSilentLocked(true);
  if (now < next_keepalive_) return std::nullopt;
  next_keepalive_ = now + options_.keepalive_interval;
  if (!unanswered_since_) unanswered_since_ = now;
  // libssh's keep-alive sends the request and leaves its reply pending; a later call first
  // only collects that reply (and sends nothing), and it reports neither. Two calls per
  // tick thus send one request whether or not the last reply has come, none while a reply
  // is overdue, and two only when a reply came back within the very call that sent it.
  // A failure shows up as a lost connection on the next round.
  ssh_send_keepalive(session_);
  ssh_send_keepalive(session_);
  return std::nullopt;
}

std::optional<base::Error> Conn::LostLocked() {
  int status = ssh_get_status(session_);
  if ((status & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || ssh_is_connected(session_) == 0) {
    return base::Error::Wrap("connection lost", SshError("ssh", session_));
  }
  return std::nullopt;
}

void Conn::ShutdownLocked(const base::Error& why, bool graceful) {
  for (auto& entry : channels_) EndChannelLocked(entry.second, why, graceful);
  channels_.clear();
  if (graceful) ssh_disconnect(session_);
  ssh_event_remove_session(event_, session_);
  ssh_event_free(event_);
  event_ = nullptr;
  ssh_free(session_);
  session_ = nullptr;
  // The socket goes with the session, and the wake-up descriptor with the pump, so an ended
  // connection kept for a redial holds no files.
  socket_.Close();
  close(wake_fd_);
  wake_fd_ = -1;
  dead_ = why;
}

void Conn::Run() {
  std::deque<Delivery> batch;
  for (;;) {
    std::optional<bool> silence;
    short events = POLLIN;
    int wait_ms = 0;
    bool done;
    {
      base::MutexLock lock(&mu_);
      if (!dead_) {
        if (stop_) {
          ShutdownLocked(kConnectionClosed, /*graceful=*/true);
        } else {
          // libssh reads the socket 4 KiB per poll: read on while more comes, a slice at most.
          for (std::size_t i = 0; i < kReadsPerRound; ++i) {
            const std::uint64_t read = socket_counter_->in_bytes;
            ssh_event_dopoll(event_, 0);
            if (socket_counter_->in_bytes == read) break;
          }
          NoteServerSentLocked();
          auto now = std::chrono::steady_clock::now();
          std::optional<base::Error> lost = LostLocked();
          if (!lost) lost = KeepAliveLocked(now);
          if (lost) {
            ShutdownLocked(*lost, /*graceful=*/false);
          } else {
            WidenWindowsLocked();
            bool more = DrainHeldLocked();
            ReapChannelsLocked();
            if ((ssh_get_poll_flags(session_) & SSH_WRITE_PENDING) != 0) events |= POLLOUT;
            auto wake_at = next_keepalive_;
            if (unanswered_since_ && !silent_) wake_at = std::min(wake_at, *unanswered_since_ + options_.keepalive_interval);
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now).count();
            wait_ms = more ? 0 : static_cast<int>(std::clamp<long long>(left, 0, 60000));
          }
        }
      }
      done = dead_.has_value();
      silence = std::exchange(silence_news_, std::nullopt);
      batch.swap(queue_);
      for (auto& entry : channels_) entry.second->round_bytes_ = 0;  // handed on below
      rounds_++;
      cv_.SignalAll();
    }
    for (Delivery& d : batch) {
      Channel& c = *d.channel;
      if (c.muted_) continue;
      switch (d.kind) {
        case Delivery::kData:
        case Delivery::kStderr:
          if (c.handlers_.on_data) c.handlers_.on_data(d.data, d.kind == Delivery::kStderr);
          break;
        case Delivery::kEof:
          if (c.handlers_.on_eof) c.handlers_.on_eof();
          break;
        case Delivery::kEnd:
          if (c.handlers_.on_end) c.handlers_.on_end(d.end);
          break;
      }
    }
    batch.clear();
    // A lost connection is told by its channels' ends; silence no longer matters then.
    if (silence && !done && options_.on_silence) options_.on_silence(*silence);
    if (done) break;
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, wait_ms) > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t n;
      ssize_t r = read(wake_fd_, &n, sizeof n);
      (void)r;
    }
  }
  // The last reference to this connection may be dropped on this thread, which then detaches.
  ReleaseThreadCrypto();
  {
    base::MutexLock lock(&end_mu_);
    ended_ = true;
  }
  end_cv_.SignalAll();
  LivePumps& pumps = Pumps();
  {
    base::MutexLock lock(&pumps.mu);
    pumps.count--;
  }
  pumps.cv.SignalAll();
}

}  // namespace quillo::sshconn
