// A loopback TCP peer for the fuzz targets of our network clients: it takes one connection,
// sends the given bytes, ends its side and waits (bounded) for the client to close.
//
// Thread safety: Serve runs the peer on a thread of its own; Join waits for it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "testing/loopback.h"

namespace quillo::fuzz {

class LoopbackPeer {
 public:
  LoopbackPeer() {
    if (listener_.port() == 0) __builtin_trap();
  }
  int port() const { return listener_.port(); }

  void Serve(std::string bytes) {
    thread_ = std::thread([this, bytes = std::move(bytes)] {
      pollfd p{listener_.fd(), POLLIN, 0};
      if (poll(&p, 1, 5000) != 1) return;
      int c = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = send(c, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      shutdown(c, SHUT_WR);
      char sink[4096];
      for (;;) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 5000) != 1 || read(c, sink, sizeof sink) <= 0) break;
      }
      close(c);
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  testing::LoopbackListener listener_;
  std::thread thread_;
};

}  // namespace quillo::fuzz
