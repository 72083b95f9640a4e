// Plain TCP on this machine for the tunnels: "host:port" addresses, listening sockets that
// can be stopped from another thread, dialling, and whole writes and reads on any stream
// socket (the agent's Unix socket too). Every descriptor is close-on-exec.
//
// Thread safety: free functions may run on any thread. A TcpListener's Close may be
// called from any thread but its accept task; Close waits for that task to end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/error.h"

namespace quillo::sshconn {

// "host:port", "[v6]:port" or ":port"; the port 0 to 65535.
base::Result<std::pair<std::string, int>> SplitHostPort(std::string_view address);
// The inverse: brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, int port);

// A connected socket to `address`.
base::Result<int> DialTcp(const std::string& address);

// Resets a connected TCP socket at once: its peer sees a reset (not an end of stream), and
// calls blocked on it in other threads return. The descriptor stays open for its owner.
void AbortTcp(int fd);

// Writes all of `data` to a stream socket, without SIGPIPE; false once the peer is gone.
bool SendAll(int fd, std::string_view data);
// Reads exactly `n` bytes from a stream socket; false at its end or on an error.
bool RecvExactly(int fd, char* buf, std::size_t n);
// The same, but false too once `deadline` has passed (time_point::max(): never).
bool RecvExactly(int fd, char* buf, std::size_t n, std::chrono::steady_clock::time_point deadline);

class TcpListener {
 public:
  // Listens at `address` (port 0: the system picks).
  static base::Result<std::unique_ptr<TcpListener>> Listen(const std::string& address);
  ~TcpListener();  // Close
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The bound address as host:port.
  const std::string& address() const { return address_; }
  // Accepts on a task of its own until Close; each connection goes to `on_conn`, which
  // owns the descriptor.
  void Serve(std::function<void(int fd)> on_conn);
  // Stops accepting and closes the socket; connections already handed on go on.
  void Close();

 private:
  TcpListener(int fd, std::string address, int wake_fd) : fd_(fd), wake_fd_(wake_fd), address_(std::move(address)) {}

  int fd_;
  int wake_fd_;
  const std::string address_;
  std::thread accept_;
  bool closed_ = false;
};

}  // namespace quillo::sshconn
