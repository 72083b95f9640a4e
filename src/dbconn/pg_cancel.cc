#include "dbconn/pg_cancel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quillo::dbconn {

namespace {

// The opening fields of libpq's PGcancel (libpq-int.h: the server's address, the backend's
// process id and secret key), for which libpq before 17 has no accessor. The process id is
// checked against PQbackendPID before the key is trusted.
struct CancelFields {
  struct {
    sockaddr_storage addr;
    socklen_t salen;
  } raddr;  // libpq's SockAddr, padded as a struct of its own
  int be_pid;
  int be_key;
};

constexpr std::uint32_t kCancelRequestCode = (1234u << 16) | 5678u;

void PutInt(char* out, std::uint32_t v) {
  v = htonl(v);
  std::memcpy(out, &v, 4);
}

}  // namespace

std::unique_ptr<PgCancelRequest> PgCancelRequest::Start(PGconn* conn) {
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return nullptr;
  CancelFields fields;
  std::memcpy(&fields, cancel, sizeof fields);
  PQfreeCancel(cancel);
  if (fields.be_pid == 0 || fields.be_pid != PQbackendPID(conn)) return nullptr;
  // The address the running connection reached, TCP or a Unix socket.
  sockaddr_storage peer{};
  socklen_t peer_len = sizeof peer;
  if (getpeername(PQsocket(conn), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) return nullptr;
  int fd = ::socket(peer.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  char packet[16];
  PutInt(packet, 16);
  PutInt(packet + 4, kCancelRequestCode);
  PutInt(packet + 8, static_cast<std::uint32_t>(fields.be_pid));
  PutInt(packet + 12, static_cast<std::uint32_t>(fields.be_key));
  std::unique_ptr<PgCancelRequest> req(new PgCancelRequest(fd, packet));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peer_len) == 0) {
    req->connected_ = true;
  } else if (errno != EINPROGRESS && errno != EAGAIN) {
    return nullptr;
  }
  return req;
}

PgCancelRequest::PgCancelRequest(int fd, const char* packet) : fd_(fd) { std::memcpy(packet_, packet, sizeof packet_); }

PgCancelRequest::~PgCancelRequest() { ::close(fd_); }

short PgCancelRequest::events() const { return connected_ && sent_ == sizeof packet_ ? POLLIN : POLLOUT; }

bool PgCancelRequest::Step(short revents) {
  if (!connected_) {
    if (!(revents & (POLLOUT | POLLERR | POLLHUP))) return false;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return true;
    connected_ = true;
  }
  if (sent_ < static_cast<int>(sizeof packet_)) {
    ssize_t n = ::send(fd_, packet_ + sent_, sizeof packet_ - sent_, MSG_NOSIGNAL);
    if (n < 0) return errno != EAGAIN && errno != EINTR;
    sent_ += static_cast<int>(n);
    return false;
  }
  if (!(revents & (POLLIN | POLLERR | POLLHUP))) return false;
  // The server answers nothing: it closes the connection once it has passed the request on.
  char buf[16];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  return !(n < 0 && (errno == EAGAIN || errno == EINTR));
}

}  // namespace quillo::dbconn
