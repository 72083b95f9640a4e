// Conn is one authenticated SSH connection and its pump; Channel is one channel on it.
//
// libssh sessions are not thread-safe, yet many tasks share one connection (the shell, its
// keystrokes, keep-alive, remote commands, exec channels, tunnels, SFTP). So each Conn has
// one pump thread and one mutex. The pump waits on the socket and an eventfd without the
// mutex, then takes it and lets libssh process what arrived. Every libssh call on the
// session or its channels holds the mutex; libssh is touched nowhere else.
//
// Channel callbacks only copy data into the connection's one ordered delivery queue; the
// pump hands the queue to the channels' handlers after releasing the mutex, so a handler
// may emit events or take other locks, and a channel's data always precedes its end.
// Writers write at most the channel window and wait for more outside the mutex. Channels
// are freed on the pump only.
//
// Back-pressure: a channel whose reading is paused leaves what arrives in libssh's buffer,
// so libssh stops widening its window and the server stops sending (about one window, 1.28
// MB, waits there). When reading goes on, the pump takes all libssh holds for the channel
// at once (libssh widens the window on any read while it is below half, however much it
// holds, so reading a slice at a time would let its buffer grow without end) and hands it
// on a slice per round, a pause taking effect between slices; an end or EOF that came
// meanwhile follows it. A round hands on at most a slice per channel in any case, since
// the consumer can only pause once it has seen the data.
//
// A new channel kind needs only: an open call (OpenChannel with the libssh open function)
// and its handlers; channels the server opens are served by kind (agent, forwarded TCP).
//
// libssh keeps one slot for the reply of a global request, which keep-alives use too; so
// remote-forward requests go through GlobalRequest, which keeps the pump out and first
// empties the slot.
//
// Thread safety: every method of Conn and Channel may be called from any thread, except
// that handlers run on the pump thread and must not call Channel::Write or the Request*
// methods (they wait for the pump); Close and SendEof are fine there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_event_struct;
struct ssh_callbacks_struct;
struct ssh_channel_callbacks_struct;
struct ssh_message_struct;
struct ssh_counter_struct;

namespace quillo::sshconn {

extern const base::Error kChannelClosed;     // "channel is closed"
extern const base::Error kConnectionClosed;  // "connection closed"

// How a channel ended: the exit status or signal the server reported, or the error that
// ended it (connection lost or closed, channel closed locally).
struct ChannelEnd {
  std::optional<int> exit_status;
  std::string exit_signal;
  std::optional<base::Error> error;
};

// Run on the pump thread, outside every lock, in arrival order; on_end exactly once, last.
struct ChannelHandlers {
  std::function<void(std::string_view data, bool is_stderr)> on_data;
  std::function<void()> on_eof;  // may be empty
  std::function<void(const ChannelEnd& end)> on_end;
};

struct ConnOptions {
  // keepalive@openssh.com with want-reply; a negative answer counts as alive. A server that
  // has sent nothing for kKeepAliveMisses intervals (2 s at least) after a keep-alive went
  // out is lost.
  std::chrono::milliseconds keepalive_interval{30000};
  // How long a call that needs the server's answer (a channel open or request, a global
  // request) waits for it.
  std::chrono::milliseconds answer_wait{60000};
  // Told (on the pump, outside every lock) when the server falls silent, true: a keep-alive
  // has gone unanswered for one interval with nothing else heard; and false when it is
  // heard from again. Loss is still declared after kKeepAliveMisses intervals.
  std::function<void(bool silent)> on_silence;
};

inline constexpr int kKeepAliveMisses = 3;

extern const base::Error kNoAnswer;          // "no answer from the server"
extern const base::Error kKeepAliveOverdue;  // "the server stopped answering keep-alives"
// A channel open the server refused (its MaxSessions reached): "the server refused another
// channel on this connection: <libssh's text>".
extern const base::Error kChannelRefused;

class Conn;

// A socket handed to libssh (SSH_OPTIONS_FD). libssh closes it itself when the connection
// fails, and never when it ends cleanly; once libssh has closed it, its number may name
// another file. So what is done to it here is done only while the number still names this
// socket. Not for concurrent use.
class HandedSocket {
 public:
  explicit HandedSocket(int fd);
  int fd() const { return fd_; }
  // Wakes every call blocked on it.
  void Shutdown() const;
  // Closes it unless libssh has; once.
  void Close();

 private:
  bool StillOurs() const;
  int fd_;
  unsigned long dev_ = 0, ino_ = 0;
};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sends all of `data`, never more than the window at a time; on a pseudo-terminal, never
  // more than 192 KiB ahead of what the server has consumed (see conn.cc).
  base::Status Write(std::string_view data);
  // As Write, but a wait for the window ends once `ctx` is done, with the context's error;
  // `sent` tells how much of `data` went out all the same.
  base::Status Write(std::string_view data, const base::Context& ctx, std::size_t& sent);
  base::Status SendEof();
  base::Status RequestPty(const std::string& term, int cols, int rows);
  base::Status RequestShell();
  base::Status RequestExec(const std::string& command);
  base::Status RequestSubsystem(const std::string& name);
  base::Status RequestAgentForwarding();
  base::Status ChangeWindow(int cols, int rows);
  base::Status SendSignal(const std::string& name);  // "KILL", "HUP", …
  // Stops (true) or resumes (false) taking the channel's data; see the header.
  void PauseReading(bool paused);
  // Keeps the channel's receive window at `bytes` instead of libssh's 1.28 MB, so a bulk
  // download does not stall the server whenever this side is slow to be scheduled. For
  // channels that are never paused.
  void WidenWindow(std::size_t bytes);
  // Closes the channel; on_end follows with kChannelClosed unless it already ended.
  void Close();

  Conn& conn() const { return *conn_; }

 private:
  friend class Conn;
  Channel(std::shared_ptr<Conn> conn, ChannelHandlers handlers);
  base::Status WriteLocked(std::string_view data, const base::Context* ctx, std::size_t& sent);
  base::Status Request(std::string_view what, const std::function<int(ssh_channel_struct*)>& op);

  const std::shared_ptr<Conn> conn_;
  // Written only before the channel can receive deliveries.
  ChannelHandlers handlers_;
  // Set when an open failed: its caller got the error and hears nothing more.
  std::atomic<bool> muted_{false};
  // Guarded by the connection's mutex (conn_->mu_; the analysis cannot follow a channel
  // found through the connection's table back to it, so this stays a comment).
  ssh_channel_struct* ch_ = nullptr;
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
  bool remote_closed_ = false;
  bool local_closed_ = false;
  bool close_requested_ = false;
  bool read_paused_ = false;
  bool held_ = false;      // data not handed on yet: in pending_, or left in libssh
  bool eof_held_ = false;  // the server's EOF, delivered once the held data is
  std::string pending_[2];         // taken from libssh, not handed on yet: stdout, stderr
  std::size_t round_bytes_ = 0;    // handed on in this pump round
  std::size_t wide_window_ = 0;    // set by WidenWindow
  std::size_t unadjusted_ = 0;     // taken since the window was last widened
  std::unique_ptr<char[]> spill_;  // for what libssh hands back while widening
  int busy_ = 0;  // requests waiting for their answer
  bool pty_ = false;          // a pseudo-terminal was asked for: Write bounds what it sends
  uint32_t window_max_ = 0;   // the widest window the server has granted
  ChannelEnd end_;
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  // Takes an authenticated session and its socket (closed when the pump ends) and starts
  // its pump. `remote` is the peer's address ("ip:port", "[ip]:port").
  static std::shared_ptr<Conn> Start(ssh_session_struct* session, HandedSocket socket, std::string remote,
                                     ConnOptions options);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // A session channel ("session" in RFC 4254), opened and ready for requests.
  base::Result<std::shared_ptr<Channel>> OpenSession(ChannelHandlers handlers);
  // Any client-opened kind: `open` is the libssh open call, retried while it says AGAIN.
  base::Result<std::shared_ptr<Channel>> OpenChannel(
      ChannelHandlers handlers, std::string_view what, const std::function<int(ssh_channel_struct*)>& open);

  // A direct TCP channel ("direct-tcpip"): the server dials host:port.
  base::Result<std::shared_ptr<Channel>> OpenDirectTcp(ChannelHandlers handlers, const std::string& host, int port);

  // Asks the server to listen ("tcpip-forward"); returns the port it bound: the asked one,
  // or for 0 a free one of the dynamic range (49152-65535), picked here so it can be named
  // and cancelled.
  base::Result<int> ListenForward(const std::string& address, int port);
  base::Status CancelForward(const std::string& address, int port);
  // Serves the forwarded TCP channels the server opens for connections to `port` (they
  // arrive session-wide; the port tells them apart). `make` runs like the agent's (mutex
  // held); channels for ports nobody serves are refused.
  void ServeForwardedChannels(int port, std::function<ChannelHandlers(std::shared_ptr<Channel>)> make);
  void StopForwardedChannels(int port);

  // Serves agent channels the server opens after agent forwarding was requested: `make`
  // runs on the thread processing the open (connection mutex held: it must not call back
  // into the connection) and returns the new channel's handlers.
  void ServeAgentChannels(std::function<ChannelHandlers(std::shared_ptr<Channel>)> make);

  // Asks the pump to close every channel and the connection; returns at once.
  void Close();
  bool Closed() const;
  // Waits until the pump has ended and libssh's session is freed.
  bool WaitEnded(std::chrono::milliseconds timeout) const;
  // Waits until every pump of the process has ended, also those of connections already
  // let go of (a disconnected session's pump may still be saying goodbye): OpenSSL's exit
  // clean-up must not run under a pump.
  static bool WaitAllEnded(std::chrono::milliseconds timeout);

  const std::string& remote_address() const { return remote_; }

 private:
  friend class Channel;
  struct Delivery {
    enum Kind { kData, kStderr, kEof, kEnd } kind;
    std::shared_ptr<Channel> channel;
    std::string data;
    ChannelEnd end;
  };

  Conn(ssh_session_struct* session, HandedSocket socket, std::string remote, ConnOptions options);
  void Run();
  // Waits on cv_ (releasing mu_) while `op` says AGAIN.
  base::Status CallLocked(std::string_view what, Channel* channel, const std::function<int()>& op) REQUIRES(mu_);
  std::shared_ptr<Channel> RegisterLocked(ChannelHandlers handlers, ssh_channel_struct* ch) REQUIRES(mu_);
  void EndChannelLocked(const std::shared_ptr<Channel>& c, const base::Error& error, bool send_close) REQUIRES(mu_);
  void ReapChannelsLocked() REQUIRES(mu_);
  // Hands on data held for channels no longer paused, a slice each; true when some remains.
  bool DrainHeldLocked() REQUIRES(mu_);
  // Moves everything libssh holds for the channel into its pending_ buffers.
  void TakeAllLocked(Channel& c) REQUIRES(mu_);
  // Tops the windows of widened channels up once a quarter of them was used.
  void WidenWindowsLocked() REQUIRES(mu_);
  // Sends the keep-alive when due; the error when the server has been silent for too long.
  std::optional<base::Error> KeepAliveLocked(std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  // Notes a change of silence for on_silence.
  void SetSilentLocked(bool silent) REQUIRES(mu_);
  // Every read of the socket goes through libssh under mu_, which counts what it read: a
  // count grown since the last look is a sign of life.
  void NoteServerSentLocked() REQUIRES(mu_);
  void ShutdownLocked(const base::Error& why, bool graceful) REQUIRES(mu_);
  std::optional<base::Error> LostLocked() REQUIRES(mu_);
  void Kick() REQUIRES(mu_);
  // Kicks the pump when libssh holds bytes it could not send yet.
  void KickToFlushLocked() REQUIRES(mu_);
  bool OnPumpThread() const { return std::this_thread::get_id() == pump_.get_id(); }

  static int OnData(ssh_session_struct*, ssh_channel_struct*, void* data, uint32_t len, int is_stderr, void* user);
  static void OnEof(ssh_session_struct*, ssh_channel_struct*, void* user);
  static void OnClose(ssh_session_struct*, ssh_channel_struct*, void* user);
  static void OnExitStatus(ssh_session_struct*, ssh_channel_struct*, int status, void* user);
  static void OnExitSignal(ssh_session_struct*, ssh_channel_struct*, const char* signal, int core,
                           const char* errmsg, const char* lang, void* user);
  static ssh_channel_struct* OnAgentChannelOpen(ssh_session_struct*, void* user);
  static int OnMessage(ssh_session_struct*, struct ssh_message_struct* msg, void* user);
  // Runs one global request with want-reply: `op` is retried while it says AGAIN.
  base::Status GlobalRequest(std::string_view what, const std::function<int()>& op);

  const std::string remote_;
  const ConnOptions options_;
  const int fd_;
  HandedSocket socket_ GUARDED_BY(mu_);  // closed by the pump as it ends
  // eventfd; closed and set to -1 by the pump as it ends, under mu_. Only the pump reads it
  // without mu_ (its poll), and only while it runs.
  int wake_fd_ = -1;

  // Lock order: mu_ before the process's pump count lock; end_mu_ is never held with
  // another lock.
  mutable base::Mutex mu_;
  base::CondVar cv_;  // the pump finished a round (windows, replies, states changed)
  std::uint64_t rounds_ GUARDED_BY(mu_) = 0;  // rounds finished, for waits with a deadline
  ssh_session_struct* session_ GUARDED_BY(mu_) = nullptr;
  ssh_event_struct* event_ GUARDED_BY(mu_) = nullptr;
  std::unique_ptr<ssh_callbacks_struct> session_callbacks_;  // set in the constructor
  std::map<ssh_channel_struct*, std::shared_ptr<Channel>> channels_ GUARDED_BY(mu_);
  std::deque<Delivery> queue_ GUARDED_BY(mu_);
  std::function<ChannelHandlers(std::shared_ptr<Channel>)> agent_channels_ GUARDED_BY(mu_);
  std::map<int, std::function<ChannelHandlers(std::shared_ptr<Channel>)>> forwarded_channels_ GUARDED_BY(mu_);
  bool message_callback_set_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::optional<base::Error> dead_ GUARDED_BY(mu_);  // set once the connection is gone
  std::chrono::steady_clock::time_point next_keepalive_ GUARDED_BY(mu_);
  // What libssh has read from the socket, and how much of it the keep-alive has seen.
  std::unique_ptr<ssh_counter_struct> socket_counter_;  // set in the constructor
  std::uint64_t heard_bytes_ GUARDED_BY(mu_) = 0;
  // When the first keep-alive went out since the server was last heard from.
  std::optional<std::chrono::steady_clock::time_point> unanswered_since_ GUARDED_BY(mu_);
  // Whether on_silence last said silent; the change waiting to be told after the round.
  bool silent_ GUARDED_BY(mu_) = false;
  std::optional<bool> silence_news_ GUARDED_BY(mu_);

  mutable base::Mutex end_mu_;
  mutable base::CondVar end_cv_;
  bool ended_ GUARDED_BY(end_mu_) = false;

  std::thread pump_;
};

// OpenSSL keeps state for each thread that encrypted (wrote to a channel, opened one). A
// thread nobody joins frees it as its last act.
void ReleaseThreadCrypto();

}  // namespace quillo::sshconn
