#include "sshconn/agent.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/errno_text.h"
#include "base/mutex.h"
#include "sshconn/tcp_socket.h"

namespace quillo::sshconn {
namespace {

base::Result<int> ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    return base::Fail("dial unix " + path + ": " + base::ErrnoText(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail("dial unix " + path + ": socket: " + base::ErrnoText(errno));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    close(fd);
    return base::Fail("dial unix " + path + ": connect: " + base::ErrnoText(err));
  }
  return fd;
}

// One forwarded agent channel joined to its own connection to the local agent. Agent
// messages are small, so the pump writes the server's requests to the agent directly; a
// thread of the relay carries the agent's answers back. The server's end of file reaches
// the agent as a half-close: the agent answers what it was asked, then hangs up, and that
// ends the thread and the channel.
struct AgentRelay {
  base::Mutex mu;
  int fd GUARDED_BY(mu) = -1;
  bool ended GUARDED_BY(mu) = false;
  bool eof GUARDED_BY(mu) = false;
  std::string pending GUARDED_BY(mu);  // what the server sent before the agent connection was up

  void ToAgent(std::string_view data) {
    base::MutexLock lock(&mu);
    if (ended) return;
    if (fd < 0) {
      pending.append(data);
    } else if (!SendAll(fd, data)) {
      shutdown(fd, SHUT_RDWR);
    }
  }
  void Eof() {
    base::MutexLock lock(&mu);
    eof = true;
    if (fd >= 0) shutdown(fd, SHUT_WR);
  }
  void End() {
    base::MutexLock lock(&mu);
    ended = true;
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
  }
};

// Relay threads still running, so shutdown can wait for them.
base::Mutex relays_mu;
base::CondVar relays_cv;
int relays_running GUARDED_BY(relays_mu) = 0;

void RunRelay(std::shared_ptr<AgentRelay> relay, std::weak_ptr<Channel> weak, std::string path) {
  base::Result<int> fd = ConnectUnix(path);
  {
    base::MutexLock lock(&relay->mu);
    if (fd && !relay->ended) {
      relay->fd = *fd;
      if (!SendAll(relay->fd, relay->pending)) {
        shutdown(relay->fd, SHUT_RDWR);
      } else if (relay->eof) {
        shutdown(relay->fd, SHUT_WR);
      }
      relay->pending.clear();
    } else if (fd) {
      close(*fd);
    }
  }
  if (fd) {
    char buf[16384];
    for (;;) {
      ssize_t n = read(*fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::shared_ptr<Channel> ch = weak.lock();
      if (ch == nullptr || !ch->Write(std::string_view(buf, static_cast<std::size_t>(n)))) break;
    }
  }
  if (std::shared_ptr<Channel> ch = weak.lock()) ch->Close();
  {
    base::MutexLock lock(&relay->mu);
    relay->ended = true;
    if (relay->fd >= 0) {
      close(relay->fd);
      relay->fd = -1;
    }
  }
  ReleaseThreadCrypto();
  base::MutexLock lock(&relays_mu);
  --relays_running;
  relays_cv.SignalAll();
}

}  // namespace

base::Result<int> ConnectAgent(const char* missing) {
  const char* sock = std::getenv("SSH_AUTH_SOCK");
  if (sock == nullptr || *sock == '\0') return base::Fail(std::string("SSH_AUTH_SOCK is not set; ") + missing);
  base::Result<int> fd = ConnectUnix(sock);
  if (!fd) return base::Fail(base::Error::Wrap("connect to agent", fd.error()));
  return fd;
}

base::Status RequestAgentForwarding(Conn& conn, Channel& channel) {
  base::Result<int> probe = ConnectAgent("no agent to forward");
  if (!probe) return std::unexpected(probe.error());
  close(*probe);
  std::string path = std::getenv("SSH_AUTH_SOCK");
  conn.ServeAgentChannels([path](std::shared_ptr<Channel> ch) {
    auto relay = std::make_shared<AgentRelay>();
    {
      base::MutexLock lock(&relays_mu);
      ++relays_running;
    }
    std::thread(RunRelay, relay, std::weak_ptr<Channel>(ch), path).detach();
    return ChannelHandlers{
        [relay](std::string_view data, bool) { relay->ToAgent(data); },
        [relay] { relay->Eof(); },
        [relay](const ChannelEnd&) { relay->End(); },
    };
  });
  base::Status st = channel.RequestAgentForwarding();
  if (!st) return base::Fail(base::Error::Wrap("request agent forwarding", st.error()));
  return base::Ok();
}

bool WaitForAgentRelays(std::chrono::milliseconds timeout) {
  base::MutexLock lock(&relays_mu);
  return relays_cv.WaitFor(&relays_mu, timeout, [] {
    relays_mu.AssertHeld();
    return relays_running == 0;
  });
}

}  // namespace quillo::sshconn
