// Loopback TCP peers for the tunnel tests, on plain sockets: an echo server, a one-page
// HTTP server, a server that answers only once its peer has half-closed, one that sends
// kFloodBytes as fast as it is taken, and a raw client whose reads are bounded in time.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillo::sshconn::testing {

// Serves each connection on a thread of its own until the peer closes.
class TcpServer {
 public:
  // kReplyAtEnd reads to the end of its input, then sends "read N bytes" and closes.
  enum class Kind { kEcho, kHttp, kReplyAtEnd, kFlood };
  // `host` "127.0.0.1" or "::1"; the port is picked by the system.
  TcpServer(Kind kind, const std::string& host = "127.0.0.1");
  ~TcpServer();
  int port() const { return port_; }
  bool ok() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }
  // What kFlood connections have handed to the kernel so far.
  long long sent() const { return sent_; }

  static constexpr const char* kPage = "hello through the tunnel";
  static constexpr long long kFloodBytes = 128LL << 20;

 private:
  void Serve(int c);
  const Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::atomic<long long> sent_{0};
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<int> conn_fds_;
};

// A client socket; every read gives up after 10 s.
class RawClient {
 public:
  explicit RawClient(const std::string& host, int port);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }
  // The client's own port, as its peer sees it.
  int local_port() const;
  bool Send(const std::string& data);
  // Exactly n bytes, or what came before the peer closed or the time ran out.
  std::string Read(std::size_t n);
  // Reads and drops everything until the peer closes; the count of bytes.
  long long Drain();
  // True when the peer closes (reads end of stream) within the time.
  bool ClosedByPeer();
  // Reads and drops everything, then says how the stream ended: "eof" (a clean close),
  // "reset", or "open" when nothing came for 10 s.
  std::string DrainToEnd();
  void ShutdownWrite();

 private:
  int fd_ = -1;
};

// True while a descriptor of this process is still connected to 127.0.0.1:port.
bool HoldsSocketTo(int port);

}  // namespace quillo::sshconn::testing
