/*
 * Opens plain TCP sockets and moves bytes over them, with a thread for each accepted connection on
 * the server side and time-limited reads on the client side. TcpServer and RawClient both get
 * their descriptor from Socket, where -1 means that it could not be opened. The accept thread
 * hands each connection to Serve, which acts according to the server's kind. Shutdown relies on
 * order: raise stop_, join the accept thread, wake and join the connection threads, and only then
 * close descriptors.
 */
#include "tcp_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace quillo::sshconn::testing {
namespace {

// `host` must be a numeric address, as no name lookup is done; a colon in it selects IPv6.
int Socket(const std::string& host, int port, bool listen_on) {
  sockaddr_storage ss{};
  socklen_t len;
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  // Close-on-exec keeps commands started by the tests from inheriting the socket, which would hold
  // the connection open after its close here.
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int rc = listen_on ? bind(fd, reinterpret_cast<sockaddr*>(&ss), len)
                     : connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  if (rc != 0 || (listen_on && listen(fd, 64) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitReadable(int fd, int ms) {
  // A hang-up or socket error also counts as readable, so the caller's next recv reports it at
  // once instead of waiting out the time.
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, ms) > 0;
}

}  // namespace

TcpServer::TcpServer(Kind kind, const std::string& host) : kind_(kind) {
  fd_ = Socket(host, 0, true);
  if (fd_ < 0) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The socket was bound to port 0, so the port the kernel picked has to be asked for.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  accept_ = std::thread([this] {
    while (!stop_) {
      // The 100 ms limit lets the loop notice stop_ even when no client comes.
      if (!WaitReadable(fd_, 100)) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_++;
      std::lock_guard lock(mu_);
      // Serve never closes its descriptor; it stays listed until the destructor, so its number
      // cannot be reused by another file while still in this list.
      conn_fds_.push_back(c);
      conns_.emplace_back([this, c] { Serve(c); });
    }
  });
}

TcpServer::~TcpServer() {
  stop_ = true;
  if (accept_.joinable()) accept_.join();
  std::lock_guard lock(mu_);
  // Wakes threads blocked in recv or send. Closing waits until after the joins, since a thread
  // could otherwise use a number that already belongs to another file.
  for (int c : conn_fds_) shutdown(c, SHUT_RDWR);
  for (auto& t : conns_) t.join();
  for (int c : conn_fds_) close(c);
  if (fd_ >= 0) close(fd_);
}

void TcpServer::Serve(int c) {
  char buf[65536];
  if (kind_ == Kind::kFlood) {
    std::memset(buf, 'f', sizeof buf);
    for (long long left = kFloodBytes; left > 0 && !stop_;) {
      // A send may take less than asked, so `left` falls by what was really taken. MSG_NOSIGNAL
      // turns a vanished peer into an error return instead of a SIGPIPE that would end the test
      // process.
      ssize_t n = send(c, buf, static_cast<std::size_t>(std::min<long long>(left, sizeof buf)), MSG_NOSIGNAL);
      if (n <= 0) break;
      left -= n;
      sent_ += n;
    }
    // The peer sees end of stream after the last byte, though the descriptor stays open until the
    // destructor.
    shutdown(c, SHUT_WR);
    return;
  }
  std::string request;
  long long got = 0;
  while (!stop_) {
    ssize_t n = recv(c, buf, sizeof buf, 0);
    if (n <= 0) {
      if (n == 0 && kind_ == Kind::kReplyAtEnd) {
        std::string reply = "read " + std::to_string(got) + " bytes";
        (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
      }
      break;
    }
    got += n;
    if (kind_ == Kind::kReplyAtEnd) continue;
    if (kind_ == Kind::kEcho) {
      if (send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
      continue;
    }
    // The blank line that ends the headers may be split over two reads, so the request is gathered
    // before searching.
    request.append(buf, static_cast<std::size_t>(n));
    if (request.find("\r\n\r\n") != std::string::npos) {
      std::string body = kPage;
      std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
      (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      shutdown(c, SHUT_WR);
      break;
    }
  }
}

RawClient::RawClient(const std::string& host, int port) : fd_(Socket(host, port, false)) {}

RawClient::~RawClient() {
  if (fd_ >= 0) close(fd_);
}

// Empty data succeeds without touching the socket.
bool RawClient::Send(const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string RawClient::Read(std::size_t n) {
  std::string out;
  char buf[65536];
  while (out.size() < n) {
    // The 10 s apply to each wait for data, not to the whole read.
    if (!WaitReadable(fd_, 10000)) break;
    // Asking for no more than is still missing leaves later bytes in the socket for the next read.
    ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  return out;
}

// A timeout or an error ends the count just as a close does; only the total tells whether
// everything came.
long long RawClient::Drain() {
  long long total = 0;
  char buf[65536];
  while (WaitReadable(fd_, 10000)) {
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r <= 0) break;
    total += r;
  }
  return total;
}

std::string RawClient::DrainToEnd() {
  char buf[65536];
  while (WaitReadable(fd_, 10000)) {
    ssize_t r = recv(fd_, buf, sizeof buf, 0);
    if (r == 0) return "eof";
    if (r < 0) return errno == ECONNRESET ? "reset" : "error";
  }
  return "open";
}

bool RawClient::ClosedByPeer() {
  char c;
  if (!WaitReadable(fd_, 10000)) return false;
  // Pending data makes this false and loses one byte, so read the expected bytes first.
  return recv(fd_, &c, 1, 0) <= 0;
}

void RawClient::ShutdownWrite() { shutdown(fd_, SHUT_WR); }

int RawClient::local_port() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

bool HoldsSocketTo(int port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in a{};
    socklen_t len = sizeof a;
    // getpeername fails for files and unconnected sockets, which skips them. Given a client's
    // local port, a match is the accepted end of that client's connection.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin_family == AF_INET &&
        ntohs(a.sin_port) == port) {
      return true;
    }
  }
  return false;
}

}  // namespace quillo::sshconn::testing
