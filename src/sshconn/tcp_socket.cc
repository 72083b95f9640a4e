#include "sshconn/tcp_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace quillo::sshconn {
namespace {

base::Error Errno(std::string_view what, const std::string& address, int err) {
  return base::Error(std::string(what) + " " + address + ": " + std::strerror(err));
}

struct AddrInfo {
  addrinfo* list = nullptr;
  ~AddrInfo() {
    if (list != nullptr) freeaddrinfo(list);
  }
};

base::Status Resolve(const std::string& address, bool passive, AddrInfo& out) {
  auto hp = SplitHostPort(address);
  if (!hp) return std::unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
  std::string port = std::to_string(hp->second);
  const char* host = hp->first.empty() ? nullptr : hp->first.c_str();
  int rc = getaddrinfo(host, port.c_str(), &hints, &out.list);
  if (rc != 0) return base::Fail("resolve " + address + ": " + gai_strerror(rc));
  return base::Ok();
}

std::string SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return JoinHostPort(host, port);
}

}  // namespace

base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address) {
  auto bad = [&](std::string_view why) { return base::Fail("address " + std::string(address) + ": " + std::string(why)); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons");
  }
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return bad("invalid port");
  }
  return std::make_pair(std::string(host), n);
}

std::string JoinHostPort(std::string_view host, int port) {
  const bool bracket = host.find(':') != std::string_view::npos;
  std::string out;
  if (bracket) out.push_back('[');
  out.append(host);
  if (bracket) out.push_back(']');
  out.push_back(':');
  out.append(std::to_string(port));
  return out;
}

base::Result<int> DialTcp(const std::string& address) {
  AddrInfo ai;
  if (base::Status st = Resolve(address, false, ai); !st) return std::unexpected(st.error());
  int err = ECONNREFUSED;
  for (addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    err = errno;
    close(fd);
  }
  return base::Fail(Errno("dial", address, err));
}

namespace {

// How long the accept loop rests when the process is out of descriptors or memory.
constexpr int kAcceptPauseMs = 100;

}  // namespace

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& address) {
  AddrInfo ai;
  if (base::Status st = Resolve(address, true, ai); !st) return std::unexpected(st.error());
  int err = EADDRNOTAVAIL;
  for (addrinfo* a = ai.list; a != nullptr; a = a->ai_next) {
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 128) == 0) {
      int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        err = errno;
        close(fd);
        break;
      }
      return std::unique_ptr<TcpListener>(new TcpListener(fd, SockName(fd), wake));
    }
    err = errno;
    close(fd);
  }
  return base::Fail(Errno("listen", address, err));
}

TcpListener::~TcpListener() { Close(); }

void TcpListener::Serve(std::function<void(int fd)> on_conn) {
  accept_ = std::thread([this, on_conn = std::move(on_conn)] {
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0) return;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        const int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: the waiting client stays queued while
          // others finish; a pause keeps this from spinning. Close still wakes it.
          pollfd wake{wake_fd_, POLLIN, 0};
          if (poll(&wake, 1, kAcceptPauseMs) > 0) return;
          continue;
        }
        // Only a listener that is itself broken ends the loop; anything else was one
        // client's failure (aborted, or a network error accept reports early).
        if (err == EBADF || err == EINVAL || err == ENOTSOCK || err == EFAULT) return;
        continue;
      }
      int one = 1;
      setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      on_conn(c);
    }
  });
}

void TcpListener::Close() {
  if (closed_) return;
  closed_ = true;
  uint64_t one = 1;
  ssize_t n = write(wake_fd_, &one, sizeof one);
  (void)n;
  if (accept_.joinable()) accept_.join();
  close(fd_);
  close(wake_fd_);
}

void AbortTcp(int fd) {
  linger now{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
  // Connecting a TCP socket to no address disconnects it: a reset goes out at once and every
  // waiter on it wakes with an error.
  sockaddr none{};
  none.sa_family = AF_UNSPEC;
  (void)connect(fd, &none, sizeof none);
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RecvExactly(int fd, char* buf, std::size_t n) {
  return RecvExactly(fd, buf, n, std::chrono::steady_clock::time_point::max());
}

bool RecvExactly(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline) {
  const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
  while (n > 0) {
    if (bounded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd, POLLIN, 0};
      int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 60000)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return false;
      if (ready == 0) continue;  // the deadline is checked again above
    }
    ssize_t r = recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace quillo::sshconn
