// Local, remote and SOCKS tunnels through the real test sshd to loopback peers.
#include "sshconn/tunnel.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

#include "connected_fixture.h"
#include "sshconn/socks5.h"
#include "sshconn/tcp_socket.h"
#include "tcp_peers.h"
#include "testing/proc_counts.h"
#include "testing/wait.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::ConnectedTest;
using testing::RawClient;
using testing::Shell;
using testing::TcpServer;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

int PortOf(const std::string& address) { return SplitHostPort(address)->second; }

// Records warnings, so per-connection failures can be checked.
struct LogLines {
  std::mutex mu;
  std::vector<std::string> lines;
  std::shared_ptr<const base::Logger> Logger() {
    return std::make_shared<base::Logger>(base::LogLevel::kInfo, [this](std::string_view l) {
      std::lock_guard lock(mu);
      lines.emplace_back(l);
    });
  }
  bool Has(const std::string& needle) {
    std::lock_guard lock(mu);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }
};

class TunnelTest : public ConnectedTest {
 protected:
  // Sends `data` through a fresh connection to 127.0.0.1:port and reads the echo.
  static std::string EchoThrough(int port, const std::string& data) {
    RawClient c("127.0.0.1", port);
    if (!c.connected() || !c.Send(data)) return "";
    return c.Read(data.size());
  }
  // A tunnel's copy threads are detached and end a moment after their connection; one still
  // running as the process exits would hold crypto state the leak check reports.
  void TearDown() override {
    ConnectedTest::TearDown();
    tunnels_.reset();
    quillo::testing::WaitFor([] { return TunnelThreads() == 0; }, std::chrono::seconds(10),
                             std::chrono::milliseconds(20));
  }
  static int TunnelThreads() {
    int n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::ifstream comm(it->path() / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "quillo-tunnel") n++;
    }
    return n;
  }
  LogLines logs_;
  std::unique_ptr<TunnelManager> tunnels_ = std::make_unique<TunnelManager>(logs_.Logger());
};

TEST(SplitHostPortTest, Forms) {
  EXPECT_EQ(*SplitHostPort("127.0.0.1:80"), std::make_pair(std::string("127.0.0.1"), 80));
  EXPECT_EQ(*SplitHostPort("[::1]:0"), std::make_pair(std::string("::1"), 0));
  EXPECT_EQ(*SplitHostPort(":8080"), std::make_pair(std::string(""), 8080));
  for (const char* bad : {"localhost", "::1:80", "host:", "host:x", "host:70000", "host:-1"}) {
    EXPECT_FALSE(SplitHostPort(bad)) << bad;
  }
  EXPECT_EQ(JoinHostPort("::1", 5), "[::1]:5");
}

TEST_F(TunnelTest, LocalForwardCarriesConnectionsToTheTarget) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer echo(TcpServer::Kind::kEcho);
  ASSERT_TRUE(echo.ok());
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()),
                                     session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->kind, TunnelKind::kLocal);
  EXPECT_EQ(t->session_id, session_->id());
  EXPECT_EQ(t->listen.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(PortOf(t->listen), 0);
  EXPECT_TRUE(logs_.Has("tunnel started"));

  EXPECT_EQ(EchoThrough(PortOf(t->listen), "ping"), "ping");
  // A large payload both ways at once, and several connections side by side.
  std::string big(4 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    clients.emplace_back([&] {
      RawClient c("127.0.0.1", PortOf(t->listen));
      std::thread writer([&] { c.Send(big); });
      if (c.Read(big.size()) == big) ok++;
      writer.join();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(ok, 4);
}

TEST_F(TunnelTest, LocalForwardToUnreachableTargetClosesOnlyThatConnection) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:1", session_->Client());
  ASSERT_TRUE(t);
  RawClient c("127.0.0.1", PortOf(t->listen));
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(logs_.Has("local forward dial failed"));
  EXPECT_EQ(tunnels_->List("").size(), 1u);
  // The refused channel must not take the shell's channel down with it.
  EXPECT_TRUE(session_->Active());
  auto still = session_->Run("echo alive", 10s);
  ASSERT_TRUE(still) << still.error().message();
  EXPECT_EQ(*still, "alive\n");

  auto missing = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "", session_->Client());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "remote address is required");
  auto in_use = tunnels_->AddLocalForward(session_->id(), t->listen, "127.0.0.1:1", session_->Client());
  ASSERT_FALSE(in_use);
  EXPECT_EQ(tunnels_->List("").size(), 1u);  // nothing registered on failure
}

TEST_F(TunnelTest, RemoteForwardCarriesServerConnectionsHere) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer echo(TcpServer::Kind::kEcho);
  ASSERT_TRUE(echo.ok());
  const std::string local = "127.0.0.1:" + std::to_string(echo.port());
  auto t = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", local, session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->kind, TunnelKind::kRemote);
  EXPECT_EQ(t->remote, local);
  const int port = PortOf(t->listen);
  ASSERT_NE(port, 0);
  // sshd listens on this machine too, so the server side is reachable directly.
  EXPECT_EQ(EchoThrough(port, "over the server"), "over the server");

  // A second remote tunnel on the same connection: channels are told apart by port.
  TcpServer echo2(TcpServer::Kind::kEcho);
  auto t2 = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo2.port()),
                                       session_->Client());
  ASSERT_TRUE(t2) << t2.error().message();
  EXPECT_EQ(EchoThrough(PortOf(t2->listen), "second"), "second");
  EXPECT_EQ(echo2.accepted(), 1);
  EXPECT_EQ(echo.accepted(), 1);

  // The server stops listening once removed.
  ASSERT_TRUE(tunnels_->Remove(t->id));
  RawClient after("127.0.0.1", port);
  EXPECT_FALSE(after.connected());
  EXPECT_EQ(EchoThrough(PortOf(t2->listen), "still"), "still");
}

// Keep-alives share libssh's one reply slot with the listen requests; with one going out
// every few milliseconds, each request must still get its own answer and bound port.
TEST_F(TunnelTest, RemoteForwardsBesideFrequentKeepAlives) {
  QUILLO_SSH_ENV(env);
  SessionOptions options;
  options.conn.keepalive_interval = 5ms;
  ASSERT_NO_FATAL_FAILURE(Connect(env, options));
  TcpServer echo(TcpServer::Kind::kEcho);
  const std::string local = "127.0.0.1:" + std::to_string(echo.port());
  std::vector<Tunnel> made;
  for (int i = 0; i < 6; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * i));
    auto t = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", local, session_->Client());
    ASSERT_TRUE(t) << i << ": " << t.error().message();
    made.push_back(*t);
  }
  for (const Tunnel& t : made) EXPECT_EQ(EchoThrough(PortOf(t.listen), "ka"), "ka") << t.listen;
  for (const Tunnel& t : made) EXPECT_TRUE(tunnels_->Remove(t.id));
  EXPECT_TRUE(session_->Active());
}

// libssh reads a chosen port from the last packet in, which terminal output arriving with
// the reply replaces; each forward must still come back with a port it listens on, and
// leave nothing listening once removed.
TEST_F(TunnelTest, RemoteForwardsWhileTheTerminalPrints) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  ASSERT_TRUE(session_->Write("perl -e '$|=1; while (1) { print \"tick\\n\"; select(undef, undef, undef, 0.0003) }'\n"));
  ASSERT_TRUE(log_.WaitOutput(session_->id(), "tick\r\ntick"));
  TcpServer echo(TcpServer::Kind::kEcho);
  const std::string local = "127.0.0.1:" + std::to_string(echo.port());
  std::vector<Tunnel> made;
  for (int i = 0; i < 30; i++) {
    auto t = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", local, session_->Client());
    ASSERT_TRUE(t) << i << ": " << t.error().message();
    made.push_back(*t);
  }
  ASSERT_TRUE(session_->Write("\x03"));
  for (const Tunnel& t : made) EXPECT_EQ(EchoThrough(PortOf(t.listen), "busy"), "busy") << t.listen;
  for (const Tunnel& t : made) ASSERT_TRUE(tunnels_->Remove(t.id));
  for (const Tunnel& t : made) EXPECT_FALSE(RawClient("127.0.0.1", PortOf(t.listen)).connected()) << t.listen;
}

TEST_F(TunnelTest, RemoteForwardToDeadLocalTargetLogsAndCloses) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  auto t = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", "127.0.0.1:1", session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  RawClient c("127.0.0.1", PortOf(t->listen));
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_TRUE(logs_.Has("remote forward local dial failed"));

  auto missing = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", "", session_->Client());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "local address is required");
}

TEST_F(TunnelTest, SocksWithCurl) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer http(TcpServer::Kind::kHttp);
  ASSERT_TRUE(http.ok());
  auto t = tunnels_->AddSOCKS(session_->id(), "127.0.0.1:0", session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->kind, TunnelKind::kSocks);
  EXPECT_EQ(t->remote, "");
  const std::string port = std::to_string(http.port());
  for (const char* flag : {"--socks5", "--socks5-hostname"}) {
    std::string body = Shell("curl -sS --max-time 10 " + std::string(flag) + " " + t->listen + " http://localhost:" +
                             port + "/ 2>&1");
    EXPECT_EQ(body, TcpServer::kPage) << flag;
  }
  EXPECT_EQ(http.accepted(), 2);
}

TEST_F(TunnelTest, SocksRawClientGetsOneReplyPerRequest) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer echo(TcpServer::Kind::kEcho);
  TcpServer echo6(TcpServer::Kind::kEcho, "::1");
  auto t = tunnels_->AddSOCKS(session_->id(), "127.0.0.1:0", session_->Client());
  ASSERT_TRUE(t);
  const int socks_port = PortOf(t->listen);
  const std::string greeting = Bytes({5, 1, 0});
  auto port_bytes = [](int p) { return Bytes({p >> 8, p & 0xFF}); };
  const std::string ok_reply = socks5::Reply(socks5::ReplyCode::kSucceeded);

  {  // only username/password offered
    RawClient c("127.0.0.1", socks_port);
    ASSERT_TRUE(c.Send(Bytes({5, 1, 2})));
    EXPECT_EQ(c.Read(2), Bytes({5, 0xFF}));
    EXPECT_TRUE(c.ClosedByPeer());
  }
  struct Refused {
    std::string request;
    socks5::ReplyCode code;
  };
  const Refused refused[] = {
      {Bytes({5, 2, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()), socks5::ReplyCode::kCommandNotSupported},  // BIND
      {Bytes({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), socks5::ReplyCode::kAddressTypeNotSupported},
      {Bytes({4, 1, 0, 1, 127, 0, 0, 1, 0, 80}), socks5::ReplyCode::kGeneralFailure},
      {Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 1}), socks5::ReplyCode::kHostUnreachable},
  };
  for (const Refused& r : refused) {
    RawClient c("127.0.0.1", socks_port);
    ASSERT_TRUE(c.Send(greeting));
    ASSERT_EQ(c.Read(2), Bytes({5, 0}));
    ASSERT_TRUE(c.Send(r.request));
    EXPECT_EQ(c.Read(10), socks5::Reply(r.code)) << static_cast<int>(r.code);
    EXPECT_TRUE(c.ClosedByPeer()) << static_cast<int>(r.code);  // and nothing more
  }
  EXPECT_TRUE(logs_.Has("socks dial failed"));

  // CONNECT with each address type reaches the echo server.
  std::vector<std::string> connects = {
      Bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(echo.port()),
      Bytes({5, 1, 0, 3, 9}) + "localhost" + port_bytes(echo.port()),
  };
  if (echo6.ok()) {
    std::string v6(16, '\0');
    v6[15] = 1;
    connects.push_back(Bytes({5, 1, 0, 4}) + v6 + port_bytes(echo6.port()));
  }
  for (const std::string& req : connects) {
    RawClient c("127.0.0.1", socks_port);
    ASSERT_TRUE(c.Send(greeting + req));  // the client need not wait for the method reply
    ASSERT_EQ(c.Read(2), Bytes({5, 0}));
    ASSERT_EQ(c.Read(10), ok_reply) << static_cast<int>(req[3]);
    ASSERT_TRUE(c.Send("echo me"));
    EXPECT_EQ(c.Read(7), "echo me");
  }
}

TEST_F(TunnelTest, ListRemoveAndCloseForSession) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer echo(TcpServer::Kind::kEcho);
  const std::string target = "127.0.0.1:" + std::to_string(echo.port());
  auto a = tunnels_->AddLocalForward("s1", "127.0.0.1:0", target, session_->Client());
  auto b = tunnels_->AddSOCKS("s1", "127.0.0.1:0", session_->Client());
  auto c = tunnels_->AddLocalForward("s2", "127.0.0.1:0", target, session_->Client());
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(tunnels_->List("").size(), 3u);
  EXPECT_EQ(tunnels_->List("s1").size(), 2u);
  EXPECT_EQ(tunnels_->List("nope").size(), 0u);

  base::Status unknown = tunnels_->Remove("no-such-id");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), kTunnelNotFound));
  EXPECT_EQ(unknown.error().message(), "tunnel not found");

  // A joined connection outlives the removal of its tunnel.
  RawClient joined("127.0.0.1", PortOf(c->listen));
  ASSERT_TRUE(joined.Send("before"));
  ASSERT_EQ(joined.Read(6), "before");
  ASSERT_TRUE(tunnels_->Remove(c->id));
  EXPECT_TRUE(logs_.Has("tunnel stopped"));
  EXPECT_FALSE(RawClient("127.0.0.1", PortOf(c->listen)).connected());
  ASSERT_TRUE(joined.Send("after"));
  EXPECT_EQ(joined.Read(5), "after");

  tunnels_->CloseForSession("s1");
  EXPECT_TRUE(tunnels_->List("").empty());
  EXPECT_FALSE(RawClient("127.0.0.1", PortOf(a->listen)).connected());
  EXPECT_FALSE(RawClient("127.0.0.1", PortOf(b->listen)).connected());
}

TEST_F(TunnelTest, EndedConnectionKeepsTunnelButFailsNewConnections) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer echo(TcpServer::Kind::kEcho);
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()),
                                     session_->Client());
  auto r = tunnels_->AddRemoteForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()),
                                      session_->Client());
  ASSERT_TRUE(t && r);
  RawClient joined("127.0.0.1", PortOf(t->listen));
  ASSERT_TRUE(joined.Send("x"));
  ASSERT_EQ(joined.Read(1), "x");
  session_->Close();
  ASSERT_TRUE(session_->Done().WaitFor(10s));
  EXPECT_TRUE(joined.ClosedByPeer());
  RawClient late("127.0.0.1", PortOf(t->listen));
  EXPECT_TRUE(late.ClosedByPeer());
  EXPECT_EQ(tunnels_->List(session_->id()).size(), 2u);
  // Removing a remote tunnel of a dead connection still succeeds.
  EXPECT_TRUE(tunnels_->Remove(r->id));
  tunnels_->CloseAll();
  EXPECT_TRUE(tunnels_->List("").empty());
  EXPECT_FALSE(RawClient("127.0.0.1", PortOf(t->listen)).connected());
}

// The server floods through a local forward whose client reads nothing for a while: the
// tunnel stops reading the channel, so the server soon cannot send more, and everything
// arrives once the client reads.
TEST_F(TunnelTest, SlowLocalReaderHoldsTheServerBack) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer flood(TcpServer::Kind::kFlood);
  ASSERT_TRUE(flood.ok());
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(flood.port()),
                                     session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  RawClient c("127.0.0.1", PortOf(t->listen));
  ASSERT_TRUE(c.connected());
  // Wait (bounded) until the sender has stalled: no progress over half a second.
  long long last = -1;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(500ms);
    long long now = flood.sent();
    if (now > 0 && now == last) break;
    last = now;
  }
  // Kernel buffers on three loopback sockets, the SSH window and the tunnel's own queue;
  // without the bound the whole flood would be taken into memory.
  EXPECT_EQ(flood.sent(), last);
  EXPECT_LT(flood.sent(), 48LL << 20);
  EXPECT_EQ(c.Drain(), TcpServer::kFloodBytes);
}

// A client that half-closes (as nc -N does) still gets the answer the target sends once it
// has read to the end.
TEST_F(TunnelTest, HalfCloseReachesTheTargetAndTheAnswerComesBack) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer target(TcpServer::Kind::kReplyAtEnd);
  ASSERT_TRUE(target.ok());
  auto local = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0",
                                         "127.0.0.1:" + std::to_string(target.port()), session_->Client());
  auto socks = tunnels_->AddSOCKS(session_->id(), "127.0.0.1:0", session_->Client());
  ASSERT_TRUE(local && socks);
  const std::string body(300000, 'b');
  const std::string answer = "read " + std::to_string(body.size()) + " bytes";
  {
    RawClient c("127.0.0.1", PortOf(local->listen));
    ASSERT_TRUE(c.Send(body));
    c.ShutdownWrite();
    EXPECT_EQ(c.Read(answer.size()), answer);
    EXPECT_TRUE(c.ClosedByPeer());
  }
  {
    RawClient c("127.0.0.1", PortOf(socks->listen));
    int p = target.port();
    ASSERT_TRUE(c.Send(Bytes({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, p >> 8, p & 0xFF})));
    ASSERT_EQ(c.Read(12), Bytes({5, 0}) + socks5::Reply(socks5::ReplyCode::kSucceeded));
    ASSERT_TRUE(c.Send(body));
    c.ShutdownWrite();
    EXPECT_EQ(c.Read(answer.size()), answer);
  }
}

// The target answers and closes while the client keeps its end open: when the channel then
// ends (here with the connection), the tunnel's side of the socket is released all the same.
TEST_F(TunnelTest, ChannelEndAfterTheServersEofFreesTheSocketThoughTheClientStays) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer web(TcpServer::Kind::kHttp);
  ASSERT_TRUE(web.ok());
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(web.port()),
                                     session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  RawClient c("127.0.0.1", PortOf(t->listen));
  ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
  EXPECT_NE(c.Read(200).find(TcpServer::kPage), std::string::npos);  // ends at the server's EOF
  session_->Close();
  ASSERT_TRUE(session_->Done().WaitFor(10s));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (testing::HoldsSocketTo(c.local_port()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(testing::HoldsSocketTo(c.local_port()));
}

// A SOCKS client that stalls anywhere in its greeting or request is dropped at the limit.
TEST_F(TunnelTest, SocksHandshakeHasATimeLimit) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  tunnels_ = std::make_unique<TunnelManager>(logs_.Logger(), TunnelOptions{.socks_handshake_limit = 300ms});
  auto t = tunnels_->AddSOCKS(session_->id(), "127.0.0.1:0", session_->Client());
  ASSERT_TRUE(t);
  const std::string stalls[] = {"", Bytes({5}), Bytes({5, 1, 0, 5, 1, 0})};
  for (const std::string& sent : stalls) {
    RawClient c("127.0.0.1", PortOf(t->listen));
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(sent));
    if (sent.size() > 3) {  // a greeting, then half a request: one failure reply
      ASSERT_EQ(c.Read(2), Bytes({5, 0}));
      EXPECT_EQ(c.Read(10), socks5::Reply(socks5::ReplyCode::kGeneralFailure));
    }
    EXPECT_TRUE(c.ClosedByPeer()) << sent.size();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << sent.size();
  }
}

// Out of descriptors, the listener waits for some to come free instead of giving up: the
// client left waiting meanwhile is served once they are back, and so are new ones.
TEST_F(TunnelTest, ListenerOutlivesRunningOutOfDescriptors) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer echo(TcpServer::Kind::kEcho);
  ASSERT_TRUE(echo.ok());
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()),
                                     session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  const int port = PortOf(t->listen);
  ASSERT_EQ(EchoThrough(port, "before"), "before");

  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(quillo::testing::CountsOf().fds + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Take every descriptor left but one, which the waiting client gets: the listener's
  // accept then finds none.
  std::vector<int> hogs;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  close(hogs.back());
  hogs.pop_back();
  auto waiting = std::make_unique<RawClient>("127.0.0.1", port);
  const bool connected = waiting->connected();
  // The accept loop meets EMFILE as soon as it wakes; give it that moment before the
  // descriptors come back (a fixed pause: what is waited for is the fault, not a result).
  std::this_thread::sleep_for(500ms);
  for (int fd : hogs) close(fd);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(waiting->Send("waited"));
  EXPECT_EQ(waiting->Read(6), "waited");
  EXPECT_EQ(EchoThrough(port, "after"), "after");
  EXPECT_EQ(tunnels_->List(session_->id()).size(), 1u);
}

// At most socks_handshakes_max clients may sit in their handshake; one more is turned away
// at once, and a place that comes free is taken again.
TEST_F(TunnelTest, SocksHandshakesAreBoundedInNumber) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  tunnels_ = std::make_unique<TunnelManager>(logs_.Logger(),
                                             TunnelOptions{.socks_handshake_limit = 60s, .socks_handshakes_max = 3});
  auto t = tunnels_->AddSOCKS(session_->id(), "127.0.0.1:0", session_->Client());
  ASSERT_TRUE(t);
  const int port = PortOf(t->listen);
  const auto before = quillo::testing::CountsOf();
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; i++) idle.push_back(std::make_unique<RawClient>("127.0.0.1", port));
  {
    RawClient extra("127.0.0.1", port);
    EXPECT_TRUE(extra.ClosedByPeer());
  }
  EXPECT_LE(quillo::testing::CountsOf().threads, before.threads + 3);
  idle.pop_back();  // its handshake ends with its close
  EXPECT_TRUE(quillo::testing::WaitFor([&] {
    RawClient c("127.0.0.1", port);
    return c.Send(Bytes({5, 1, 0})) && c.Read(2) == Bytes({5, 0});
  }));
}

// A client that reads nothing while the target floods it holds the tunnel's copy task in
// a blocked send; the end of the session must still free that task and the socket.
TEST_F(TunnelTest, ClientThatNeverReadsHoldsNothingOnceTheSessionEnds) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Connect(env));
  TcpServer flood(TcpServer::Kind::kFlood);
  ASSERT_TRUE(flood.ok());
  auto t = tunnels_->AddLocalForward(session_->id(), "127.0.0.1:0", "127.0.0.1:" + std::to_string(flood.port()),
                                     session_->Client());
  ASSERT_TRUE(t) << t.error().message();
  const auto before = quillo::testing::CountsOf();
  RawClient c("127.0.0.1", PortOf(t->listen));
  ASSERT_TRUE(c.connected());
  // Until the flood has filled every buffer on the way and stalls.
  long long last = -1;
  ASSERT_TRUE(quillo::testing::WaitFor(
      [&] {
        long long now = flood.sent();
        bool stalled = now > 0 && now == last;
        last = now;
        return stalled;
      },
      30s, 500ms));
  session_->Close();
  ASSERT_TRUE(session_->Done().WaitFor(10s));
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return !testing::HoldsSocketTo(c.local_port()); }));
  EXPECT_TRUE(quillo::testing::WaitFor([&] { return quillo::testing::CountsOf().threads <= before.threads; }))
      << quillo::testing::CountsOf() << " after, " << before << " before";
}

}  // namespace
}  // namespace quillo::sshconn
