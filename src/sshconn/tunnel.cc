#include "sshconn/tunnel.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <thread>

#include "base/ids.h"
#include "sshconn/socks5.h"
#include "sshconn/tcp_socket.h"
#include "termstream/flow.h"

namespace quillo::sshconn {

const base::Error kTunnelNotFound("tunnel not found");

std::string_view KindName(TunnelKind kind) {
  switch (kind) {
    case TunnelKind::kLocal: return "local";
    case TunnelKind::kRemote: return "remote";
    case TunnelKind::kSocks: return "socks";
  }
  return "local";
}

namespace {

constexpr std::size_t kCopyChunk = 128 * 1024;

// Every thread a tunnel starts carries this name, so it can be told apart in a process list.
constexpr const char* kThreadName = "quillo-tunnel";

// Runs `work`, which writes to channels, on a thread of its own that nobody joins.
template <typename F>
void DetachWriter(F work) {
  std::thread([work = std::move(work)]() mutable {
    pthread_setname_np(pthread_self(), kThreadName);
    work();
    ReleaseThreadCrypto();
  }).detach();
}

// One TCP connection joined to one channel. Channel data is queued by the pump and written
// to the socket by one copy task; the other copy task reads the socket into the channel.
// Each direction is bounded: while the socket's queue is above its high mark the channel is
// not read (its window closes and the server stops sending), and the socket is read only
// as fast as the channel's window lets its writes through. A half-close passes on: the
// socket's end of input becomes the channel's EOF and the server's EOF becomes a shutdown
// of the socket's sending side; the other direction keeps flowing until it ends too. An
// error, or the channel's end, closes both. The two tasks keep it alive; the channel's
// handlers only point back. A channel that ends abnormally (its connection lost or closed)
// resets the socket, so a cut transfer never looks complete to the client; a normal end is
// passed on as an end of stream.
class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  ChannelHandlers Handlers() {
    std::weak_ptr<Bridge> weak = weak_from_this();
    return ChannelHandlers{
        [weak](std::string_view data, bool) {
          if (auto b = weak.lock()) b->Push(data);
        },
        [weak] {
          if (auto b = weak.lock()) b->InputEnded(/*channel_gone=*/false);
        },
        [weak](const ChannelEnd& end) {
          auto b = weak.lock();
          if (b == nullptr) return;
          // Closed here or with its connection: nothing more may wait on the client (one
          // that never reads would hold the copy task and the descriptor for ever).
          if (end.error) {
            b->ChannelLost();
          } else {
            b->InputEnded(/*channel_gone=*/true);
          }
        },
    };
  }

  void SetChannel(std::shared_ptr<Channel> channel) {
    channel_ = std::move(channel);
    std::weak_ptr<Channel> reader = channel_;
    queued_.Attach([reader](bool paused) {
      if (auto c = reader.lock()) c->PauseReading(paused);
    });
  }

  // Runs the socket-to-channel copy here and the other on a new task; returns when the
  // socket side has ended. Owns `fd` from now on.
  void Join(int fd) {
    {
      base::MutexLock lock(&mu_);
      fd_ = fd;
      if (aborted_) AbortTcp(fd);  // the channel is gone already
      else if (closed_) shutdown(fd, SHUT_RDWR);
    }
    std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), kThreadName);
      self->CopyToSocket();
      self->TaskDone();
    }).detach();
    CopyToChannel();
    TaskDone();
  }

  // Never joined (the dial failed): closes the channel.
  void Abandon() { channel_->Close(); }

 private:
  void Push(std::string_view data) {
    // Counted first: the socket task may write it and count it off at once.
    queued_.Sent(data.size());
    {
      base::MutexLock lock(&mu_);
      if (closed_) return;
      queue_.emplace_back(data);
    }
    cv_.Signal();
  }
  void InputEnded(bool channel_gone) {
    {
      base::MutexLock lock(&mu_);
      input_ended_ = true;
      channel_gone_ = channel_gone_ || channel_gone;
    }
    cv_.Signal();
  }

  void CopyToChannel() {
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        // The client's half-close: the server hears EOF, its answer still comes back.
        if (!Closed() && !channel_->SendEof()) Shut();
        return;
      }
      if (n < 0 || !channel_->Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) break;
    }
    Shut();
  }

  void CopyToSocket() {
    std::deque<std::string> batch;
    for (;;) {
      bool drained = false;
      {
        base::MutexLock lock(&mu_);
        cv_.Wait(&mu_, [&] {
          mu_.AssertHeld();
          return closed_ || input_ended_ || !queue_.empty();
        });
        if (closed_) return;
        drained = queue_.empty();  // input_ended_ is set
        batch.swap(queue_);
      }
      if (drained) break;
      std::size_t sent = 0;
      for (const std::string& piece : batch) {
        if (!SendAll(fd_, piece)) {
          Shut();
          return;
        }
        sent += piece.size();
      }
      batch.clear();
      queued_.Acked(sent);
    }
    shutdown(fd_, SHUT_WR);  // the server's EOF; the client may go on sending
    // The channel's end closes both ways: otherwise a client that never closes would keep
    // the socket reader, and the descriptor, until it did.
    {
      base::MutexLock lock(&mu_);
      cv_.Wait(&mu_, [&] {
        mu_.AssertHeld();
        return closed_ || channel_gone_;
      });
      if (closed_) return;
    }
    Shut();
  }

  // The channel was closed here or went with its connection: the socket is reset at once,
  // so its client sees a cut, not a clean end of what it was sent.
  void ChannelLost() {
    int fd;
    {
      base::MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
      aborted_ = true;
      queue_.clear();
      fd = fd_;
    }
    cv_.SignalAll();
    if (fd >= 0) AbortTcp(fd);  // wakes both copy tasks, a blocked send too
  }

  bool Closed() {
    base::MutexLock lock(&mu_);
    return closed_;
  }

  void Shut() {
    {
      base::MutexLock lock(&mu_);
      if (closed_) return;
      closed_ = true;
      queue_.clear();
    }
    cv_.SignalAll();
    channel_->Close();
    shutdown(fd_, SHUT_RDWR);  // wakes the socket reader
  }

  // The last task closes the channel (both directions have ended) and the descriptor, so
  // no copy can touch a reused number.
  void TaskDone() {
    {
      base::MutexLock lock(&mu_);
      if (--tasks_ > 0) return;
    }
    channel_->Close();
    close(fd_);
  }

  std::shared_ptr<Channel> channel_;
  // Bytes from the channel not yet written to the socket.
  termstream::OutputFlow queued_;
  int fd_ = -1;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  bool input_ended_ GUARDED_BY(mu_) = false;
  bool channel_gone_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  bool aborted_ GUARDED_BY(mu_) = false;  // the channel ended abnormally: the socket gets a reset
  int tasks_ GUARDED_BY(mu_) = 2;
};

// Opens a direct TCP channel to `target` ("host:port") joined to a new bridge.
base::Result<std::shared_ptr<Bridge>> OpenBridge(Conn& conn, const std::string& target) {
  auto hp = SplitHostPort(target);
  if (!hp) return std::unexpected(hp.error());
  auto bridge = std::make_shared<Bridge>();
  auto channel = conn.OpenDirectTcp(bridge->Handlers(), hp->first, hp->second);
  if (!channel) return std::unexpected(channel.error());
  bridge->SetChannel(*channel);
  return bridge;
}

// `handshakes` counts this client until its handshake is over, however it ends.
void ServeSocks(int fd, Conn& conn, const base::Logger& log, std::chrono::milliseconds handshake_limit,
                std::atomic<int>& handshakes) {
  struct Done {
    std::atomic<int>& n;
    bool counted = true;
    void Now() {
      if (counted) n.fetch_sub(1);
      counted = false;
    }
    ~Done() { Now(); }
  } handshake{handshakes};
  // A client that stalls in its greeting or request is dropped instead of holding a task.
  auto deadline = std::chrono::steady_clock::now() + handshake_limit;
  socks5::ReadExactly read = [fd, deadline](char* buf, std::size_t n) { return RecvExactly(fd, buf, n, deadline); };
  socks5::WriteAll write = [fd](std::string_view data) { return SendAll(fd, data); };
  if (!socks5::Handshake(read, write)) {
    close(fd);
    return;
  }
  socks5::Request req = socks5::ReadRequest(read, write);
  if (!req.target) {
    if (!req.replied) (void)write(socks5::Reply(socks5::ReplyCode::kGeneralFailure));
    close(fd);
    return;
  }
  auto bridge = OpenBridge(conn, *req.target);
  if (!bridge) {
    log.Warn("socks dial failed", {{"target", *req.target}, {"error", bridge.error().message()}});
    (void)write(socks5::Reply(socks5::ReplyCode::kHostUnreachable));
    close(fd);
    return;
  }
  if (!write(socks5::Reply(socks5::ReplyCode::kSucceeded))) {
    (*bridge)->Abandon();
    close(fd);
    return;
  }
  handshake.Now();
  (*bridge)->Join(fd);
}

}  // namespace

struct TunnelManager::Entry {
  Tunnel view;
  std::function<void()> close;
};

TunnelManager::TunnelManager(std::shared_ptr<const base::Logger> log, TunnelOptions options)
    : log_(log ? std::move(log) : std::make_shared<base::Logger>()), options_(options) {}

TunnelManager::~TunnelManager() { CloseAll(); }

Tunnel TunnelManager::Register(Tunnel t, std::shared_ptr<Entry> entry) {
  t.id = base::NewUuid();
  entry->view = t;
  base::MutexLock lock(&mu_);
  tunnels_[t.id] = std::move(entry);
  return t;
}

base::Result<Tunnel> TunnelManager::AddLocalForward(const std::string& session_id, const std::string& listen,
                                                    const std::string& remote, std::shared_ptr<Conn> client) {
  if (remote.empty()) return base::Fail("remote address is required");
  auto listener = TcpListener::Listen(listen);
  if (!listener) return std::unexpected(listener.error());
  std::shared_ptr<TcpListener> l = std::move(*listener);
  auto entry = std::make_shared<Entry>();
  entry->close = [l] { l->Close(); };
  Tunnel t = Register({"", session_id, TunnelKind::kLocal, l->address(), remote}, entry);
  std::shared_ptr<const base::Logger> log = log_;
  l->Serve([client, remote, log](int fd) {
    DetachWriter([fd, client, remote, log] {
      auto bridge = OpenBridge(*client, remote);
      if (!bridge) {
        log->Warn("local forward dial failed", {{"remote", remote}, {"error", bridge.error().message()}});
        close(fd);
        return;
      }
      (*bridge)->Join(fd);
    });
  });
  log_->Info("tunnel started", {{"kind", std::string(KindName(t.kind))}, {"listen", t.listen}, {"remote", t.remote}});
  return t;
}

base::Result<Tunnel> TunnelManager::AddRemoteForward(const std::string& session_id, const std::string& remote_listen,
                                                     const std::string& local, std::shared_ptr<Conn> client) {
  if (local.empty()) return base::Fail("local address is required");
  auto hp = SplitHostPort(remote_listen);
  if (!hp) return std::unexpected(hp.error());
  auto port = client->ListenForward(hp->first, hp->second);
  if (!port) return std::unexpected(port.error());
  const std::string host = hp->first;
  const int bound = *port;
  std::shared_ptr<const base::Logger> log = log_;
  client->ServeForwardedChannels(bound, [local, log](std::shared_ptr<Channel> channel) {
    auto bridge = std::make_shared<Bridge>();
    bridge->SetChannel(std::move(channel));
    ChannelHandlers handlers = bridge->Handlers();
    // Dialling may block; the connection's thread must not.
    DetachWriter([bridge, local, log] {
      auto fd = DialTcp(local);
      if (!fd) {
        log->Warn("remote forward local dial failed", {{"local", local}, {"error", fd.error().message()}});
        bridge->Abandon();
        return;
      }
      bridge->Join(*fd);
    });
    return handlers;
  });
  auto entry = std::make_shared<Entry>();
  std::weak_ptr<Conn> weak = client;
  entry->close = [weak, host, bound] {
    if (auto c = weak.lock()) {
      c->StopForwardedChannels(bound);
      (void)c->CancelForward(host, bound);
    }
  };
  Tunnel t = Register({"", session_id, TunnelKind::kRemote, JoinHostPort(host, bound), local}, entry);
  log_->Info("tunnel started", {{"kind", std::string(KindName(t.kind))}, {"listen", t.listen}, {"local", t.remote}});
  return t;
}

base::Result<Tunnel> TunnelManager::AddSOCKS(const std::string& session_id, const std::string& listen,
                                             std::shared_ptr<Conn> client) {
  auto listener = TcpListener::Listen(listen);
  if (!listener) return std::unexpected(listener.error());
  std::shared_ptr<TcpListener> l = std::move(*listener);
  auto entry = std::make_shared<Entry>();
  entry->close = [l] { l->Close(); };
  Tunnel t = Register({"", session_id, TunnelKind::kSocks, l->address(), ""}, entry);
  std::shared_ptr<const base::Logger> log = log_;
  auto limit = options_.socks_handshake_limit;
  auto handshakes = std::make_shared<std::atomic<int>>(0);
  const int max_handshakes = options_.socks_handshakes_max;
  l->Serve([client, log, limit, handshakes, max_handshakes](int fd) {
    if (handshakes->fetch_add(1) >= max_handshakes) {
      handshakes->fetch_sub(1);
      close(fd);
      return;
    }
    DetachWriter([fd, client, log, limit, handshakes] { ServeSocks(fd, *client, *log, limit, *handshakes); });
  });
  log_->Info("tunnel started", {{"kind", std::string(KindName(t.kind))}, {"listen", t.listen}});
  return t;
}

std::vector<Tunnel> TunnelManager::List(const std::string& session_id) const {
  base::MutexLock lock(&mu_);
  std::vector<Tunnel> out;
  for (const auto& [id, e] : tunnels_) {
    if (session_id.empty() || e->view.session_id == session_id) out.push_back(e->view);
  }
  return out;
}

base::Status TunnelManager::Remove(const std::string& id) {
  std::shared_ptr<Entry> e;
  {
    base::MutexLock lock(&mu_);
    auto it = tunnels_.find(id);
    if (it == tunnels_.end()) return base::Fail(kTunnelNotFound);
    e = std::move(it->second);
    tunnels_.erase(it);
  }
  e->close();
  log_->Info("tunnel stopped", {{"kind", std::string(KindName(e->view.kind))}, {"listen", e->view.listen}});
  return base::Ok();
}

void TunnelManager::CloseForSession(const std::string& session_id) {
  for (const Tunnel& t : List(session_id)) (void)Remove(t.id);
}

void TunnelManager::Restore(const std::string& session_id, const std::vector<Tunnel>& tunnels,
                            const std::shared_ptr<Conn>& client) {
  for (const Tunnel& t : tunnels) {
    base::Result<Tunnel> back;
    switch (t.kind) {
      case TunnelKind::kLocal: back = AddLocalForward(session_id, t.listen, t.remote, client); break;
      case TunnelKind::kSocks: back = AddSOCKS(session_id, t.listen, client); break;
      case TunnelKind::kRemote: back = AddRemoteForward(session_id, t.listen, t.remote, client); break;
    }
    if (!back) log_->Warn("tunnel not restored after reconnect", {{"listen", t.listen}, {"err", back.error().message()}});
  }
}

void TunnelManager::CloseAll() {
  std::map<std::string, std::shared_ptr<Entry>> all;
  {
    base::MutexLock lock(&mu_);
    all.swap(tunnels_);
  }
  for (auto& [id, e] : all) e->close();
}

}  // namespace quillo::sshconn
