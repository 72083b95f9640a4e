// Tunnel throughput (1 GB through a local forward to a loopback sink) and the round trip
// of Run("true"), each beside OpenSSH's client doing the same against the same sshd with
// the same cipher (ssh -L; ssh host true over a control master).
//
// Needs the test sshd (scripts/servers/sshd.sh start DIR; source DIR/env). Run through
// bench/ssh/run_tunnel.sh, which does that.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "bench_env.h"
#include "sshconn/manager.h"
#include "sshconn/tunnel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace b = quillo::base;
namespace s = quillo::sshconn;

// Push sends exactly this many bytes and the sink's wait ends at the same count, so both sides
// must share the constant.
constexpr std::size_t kBytes = 1ull << 30;

using quillo::bench::Env;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The caller owns the returned descriptor. A failed attempt closes its own socket before returning
// -1, so Push can retry without leaking descriptors.
int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The port in the address stays zero, so the kernel picks a free one, and getsockname reads back
// which. The caller owns the descriptor.
int ListenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(fd, 16);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// The ssh command line must name its listening port and main must know it to connect, so the
// kernel picks one here and the listener closes before ssh binds the number.
int FreePort() {
  int port = 0;
  close(ListenLoopback(&port));
  return port;
}

// Reads and drops everything; counts the bytes of the current connection.
class Sink {
 public:
  // Listening starts before the thread does, so port() is valid once the constructor returns and
  // early connections wait in the backlog. Connections are drained one at a time: the next is
  // accepted only after the current one ends.
  Sink() {
    fd_ = ListenLoopback(&port_);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::vector<char> buf(1 << 20);
        for (;;) {
          ssize_t n = recv(c, buf.data(), buf.size(), 0);
          if (n <= 0) break;
          std::lock_guard lock(mu_);
          bytes_ += static_cast<std::size_t>(n);
          if (bytes_ >= kBytes) cv_.notify_all();
        }
        close(c);
      }
    });
  }
  ~Sink() {
    // Shutting down the listening socket wakes a blocked accept4 with an error, which ends the
    // thread. The descriptor is closed only after the join, so the thread can't touch a reused
    // number.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  void Reset() {
    std::lock_guard lock(mu_);
    // The count runs on across connections, so without this a second Push would find the first
    // one's total and finish at once.
    bytes_ = 0;
  }
  bool WaitAll(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so bytes that all arrived before the call still
    // count. A timeout returns false.
    return cv_.wait_for(lock, timeout, [&] { return bytes_ >= kBytes; });
  }

 private:
  int fd_ = -1, port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t bytes_ = 0;
};

// Seconds to push kBytes into 127.0.0.1:port until the sink has them all; < 0 on failure.
double Push(Sink& sink, int port) {
  sink.Reset();
  int fd = -1;
  // A freshly spawned ssh needs time to start listening, so refused connections are retried for
  // about five seconds (100 tries, 50 ms apart). The clock starts only after one succeeds.
  for (int i = 0; i < 100 && fd < 0; i++) {
    fd = Connect(port);
    if (fd < 0) std::this_thread::sleep_for(50ms);
  }
  if (fd < 0) return -1;
  std::vector<char> chunk(1 << 20, 'q');
  auto start = Clock::now();
  for (std::size_t sent = 0; sent < kBytes;) {
    // send may take less than a full chunk, so progress follows its return value. MSG_NOSIGNAL
    // turns a closed peer into an error instead of a SIGPIPE that would kill the process.
    ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), kBytes - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      close(fd);
      return -1;
    }
    sent += static_cast<std::size_t>(n);
  }
  // A finished send only means the bytes are in a local socket buffer, so timing runs until the
  // sink has counted them.
  bool ok = sink.WaitAll(300s);
  double t = Seconds(Clock::now() - start);
  close(fd);
  return ok ? t : -1;
}

std::vector<std::string> Openssh(const std::string& cipher, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"ssh", "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                   "-o", "LogLevel=ERROR", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes",
                                   "-i", Env("QUILLO_TEST_SSH_KEY"), "-c", cipher, "-p", Env("QUILLO_TEST_SSH_PORT")};
  // Callers end extra with the destination and then any remote command, because ssh treats words
  // after the destination as the command.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

std::string Target() { return Env("QUILLO_TEST_SSH_USER") + "@" + Env("QUILLO_TEST_SSH_HOST"); }


double Median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  // For an even count this is the upper of the two middle values: 100 samples give v[50], the 51st
  // smallest.
  return v[v.size() / 2];
}

}  // namespace

int main() {
  if (Env("QUILLO_TEST_SSH_HOST").empty()) {
    std::fprintf(stderr, "start the test sshd first (bench/ssh/run_tunnel.sh does)\n");
    return 2;
  }
  std::string home = "/tmp/quillo-tunnel-bench-home-" + std::to_string(getpid());
  setenv("HOME", home.c_str(), 1);
  s::SessionManager m;
  m.ConfigureHostKeys(home + "/known_hosts", "tofu");
  auto session = m.PrepareSession(quillo::bench::KeySpec(), 80, 24, nullptr);
  if (!session || !m.Dial((*session)->id())) {
    std::fprintf(stderr, "dial failed\n");
    return 1;
  }
  // Read after the dial, when a cipher has been negotiated, and then passed to each ssh command
  // through -c.
  const std::string cipher = quillo::bench::LoggedCipher("client->server");

  Sink sink;
  const std::string target = "127.0.0.1:" + std::to_string(sink.port());

  s::TunnelManager tunnels;
  auto t = tunnels.AddLocalForward((*session)->id(), "127.0.0.1:0", target, (*session)->Client());
  if (!t) {
    std::fprintf(stderr, "tunnel failed: %s\n", t.error().message().c_str());
    return 1;
  }
  double ours = Push(sink, std::stoi(t->listen.substr(t->listen.rfind(':') + 1)));

  const int their_port = FreePort();
  b::SpawnOptions so;
  so.argv = Openssh(cipher, {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                             "127.0.0.1:" + std::to_string(their_port) + ":" + target, Target()});
  auto fwd = b::Process::Spawn(so);
  double theirs = fwd ? Push(sink, their_port) : -1;
  if (fwd) (*fwd)->Terminate(500ms);

  // Round trips on an open connection.
  const int runs = 100;
  std::vector<double> ours_ms, theirs_ms;
  for (int i = 0; i < runs; i++) {
    auto start = Clock::now();
    auto r = (*session)->Run("true", 10s);
    // Failed runs leave the sample, so the median covers successes only and the printed count
    // shows how many there were.
    if (r) ours_ms.push_back(Seconds(Clock::now() - start) * 1000);
  }
  const std::string control = home + "/cm";
  b::SpawnOptions master;
  master.argv = Openssh(cipher, {"-N", "-o", "ControlMaster=yes", "-o", "ControlPath=" + control, Target()});
  auto cm = b::Process::Spawn(master);
  // Until the control socket exists, an ssh client would open its own connection and the sample
  // would include a full handshake.
  for (int i = 0; i < 100 && access(control.c_str(), F_OK) != 0; i++) std::this_thread::sleep_for(50ms);
  for (int i = 0; cm && i < runs; i++) {
    b::SpawnOptions one;
    one.argv = Openssh(cipher, {"-o", "ControlMaster=no", "-o", "ControlPath=" + control, Target(), "true"});
    // This time includes starting and ending an ssh process, whereas Run above works inside this
    // one.
    auto start = Clock::now();
    auto r = b::RunProcess(b::Context::Background(), one);
    if (r && r->exit.code == 0) theirs_ms.push_back(Seconds(Clock::now() - start) * 1000);
  }
  if (cm) (*cm)->Terminate(500ms);

  const double gb_mb = static_cast<double>(kBytes) / 1e6;
  std::printf("cipher: %s (both clients)\n", cipher.c_str());
  std::printf("local forward, %zu MB to a loopback sink:\n", kBytes >> 20);
  std::printf("  quillo:       %.2f s  %.1f MB/s\n", ours, ours > 0 ? gb_mb / ours : 0);
  std::printf("  openssh -L:   %.2f s  %.1f MB/s\n", theirs, theirs > 0 ? gb_mb / theirs : 0);
  // Dividing their seconds by ours gives our relative throughput: 8 s against our 10 s prints
  // 0.80, and above 1 means quillo was faster.
  if (ours > 0 && theirs > 0) std::printf("  ratio:        %.2f of openssh\n", theirs / ours);
  std::printf("Run(\"true\") round trip, median of %d:\n", runs);
  std::printf("  quillo Run:                  %.2f ms (%zu ok)\n", Median(ours_ms), ours_ms.size());
  std::printf("  ssh host true, control master: %.2f ms (%zu ok)\n", Median(theirs_ms), theirs_ms.size());
  return 0;
}
