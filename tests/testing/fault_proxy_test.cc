// The fault proxy does to a live link what it says, since the network tests trust it: a
// fault that silently passes would make them pass for the wrong reason.
#include "testing/fault_proxy.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "testing/loopback.h"
#include "testing/wait.h"

namespace quillo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The far end: echoes each connection's bytes back, and says how its last connection ended.
class EchoPeer {
 public:
  EchoPeer() : thread_([this] { Serve(); }) {}
  ~EchoPeer() {
    stop_ = true;
    shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port(); }
  long long received() const { return received_; }
  // "eof", "reset" or "" while the connection is open.
  std::string ended() const {
    int e = ended_;
    return e == 0 ? "" : e == 1 ? "eof" : "reset";
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      ended_ = 0;
      char buf[16384];
      while (true) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) {
          ended_ = n == 0 ? 1 : 2;
          break;
        }
        received_ += n;
        if (write(c, buf, static_cast<size_t>(n)) < 0) {  // a reset seen by the write is not seen again by a read
          ended_ = 2;
          break;
        }
      }
      close(c);
    }
  }
  LoopbackListener listener_;
  std::atomic<bool> stop_{false};
  std::atomic<long long> received_{0};
  std::atomic<int> ended_{0};
  std::thread thread_;
};

int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// What a read within `limit` gives: the bytes, "" on time-out, "<eof>" or "<reset>".
std::string ReadSome(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return "";
  char buf[65536];
  ssize_t n = read(fd, buf, sizeof buf);
  if (n == 0) return "<eof>";
  if (n < 0) return errno == ECONNRESET ? "<reset>" : "<error>";
  return std::string(buf, static_cast<size_t>(n));
}

// Reads until `want` bytes came back, the link ended or `limit` passed.
std::string ReadFor(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = Clock::now() + limit;
  while (got.size() < want && Clock::now() < end) {
    std::string part = ReadSome(fd, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    if (part.empty() || part[0] == '<') return got + part;
    got += part;
  }
  return got;
}

void SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << "send failed";
    off += static_cast<size_t>(n);
  }
}

class FaultProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(proxy_.ok());
    fd_ = Dial(proxy_.port());
    ASSERT_GE(fd_, 0);
    ASSERT_TRUE(WaitFor([&] { return proxy_.Live() == 1; }, 5s));
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }
  EchoPeer peer_;
  FaultProxy proxy_{"127.0.0.1", peer_.port()};
  int fd_ = -1;
};

TEST_F(FaultProxyTest, PassRelaysBothWaysAndTheEndOfStream) {
  SendAll(fd_, "hello");
  EXPECT_EQ(ReadFor(fd_, 5, 5s), "hello");
  shutdown(fd_, SHUT_WR);
  EXPECT_TRUE(WaitFor([&] { return peer_.ended() == "eof"; }, 5s));
  EXPECT_EQ(ReadSome(fd_, 5000ms), "<eof>");
  EXPECT_TRUE(WaitFor([&] { return proxy_.Live() == 0; }, 5s));
}

TEST_F(FaultProxyTest, StallHoldsEveryByteWithTheSocketsOpenUntilItEnds) {
  SendAll(fd_, "before");
  ASSERT_EQ(ReadFor(fd_, 6, 5s), "before");
  proxy_.Stall(true);
  SendAll(fd_, "during");
  EXPECT_EQ(ReadSome(fd_, 300ms), "") << "nothing may pass, and the link must not end";
  EXPECT_EQ(peer_.received(), 6);
  EXPECT_EQ(peer_.ended(), "");
  proxy_.Stall(false);
  EXPECT_EQ(ReadFor(fd_, 6, 5s), "during");
}

TEST_F(FaultProxyTest, ResetCutsLiveConnectionsTowardsBothEndsAndLetsNewOnesPass) {
  proxy_.Reset();
  EXPECT_EQ(ReadSome(fd_, 5000ms), "<reset>");
  EXPECT_TRUE(WaitFor([&] { return peer_.ended() == "reset"; }, 5s));
  int again = Dial(proxy_.port());
  ASSERT_GE(again, 0);
  SendAll(again, "next");
  EXPECT_EQ(ReadFor(again, 4, 5s), "next");
  close(again);
}

TEST_F(FaultProxyTest, DropAfterPassesExactlyThatManyBytesThenResets) {
  proxy_.DropAfter(1000);  // both ways count: 400 out and 400 back leave 200
  SendAll(fd_, std::string(400, 'a'));
  ASSERT_EQ(ReadFor(fd_, 400, 5s).size(), 400u);
  SendAll(fd_, std::string(400, 'b'));
  std::string back = ReadFor(fd_, 400, 5s);
  EXPECT_TRUE(back.ends_with("<reset>")) << back.size();
  EXPECT_TRUE(WaitFor([&] { return peer_.ended() == "reset"; }, 5s));
  EXPECT_EQ(peer_.received(), 600);
}

TEST_F(FaultProxyTest, ThrottleHoldsTheRateOfALiveConnection) {
  proxy_.Throttle(100 * 1000);
  const std::string block(150 * 1000, 'x');  // 1.5 s each way at the rate
  const auto start = Clock::now();
  std::thread sender([&] { SendAll(fd_, block); });
  std::string back = ReadFor(fd_, block.size(), 10s);
  sender.join();
  const auto took = Clock::now() - start;
  EXPECT_EQ(back.size(), block.size());
  EXPECT_GE(took, 1300ms);
  EXPECT_LE(took, 4000ms);
  proxy_.Throttle(0);  // lifted while live
  const auto again = Clock::now();
  std::thread fast([&] { SendAll(fd_, block); });
  EXPECT_EQ(ReadFor(fd_, block.size(), 10s).size(), block.size());
  fast.join();
  EXPECT_LE(Clock::now() - again, 1000ms);
}

TEST_F(FaultProxyTest, DelayHoldsEachWay) {
  proxy_.Delay(150ms);
  const auto start = Clock::now();
  SendAll(fd_, "ping");
  EXPECT_EQ(ReadFor(fd_, 4, 5s), "ping");
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(FaultProxyTest, RefuseResetsNewConnectionsAndKeepsLiveOnes) {
  proxy_.Refuse(true);
  int refused = Dial(proxy_.port());
  ASSERT_GE(refused, 0);  // the kernel accepts; the relay resets it at once
  EXPECT_EQ(ReadSome(refused, 5000ms), "<reset>");
  close(refused);
  SendAll(fd_, "still");
  EXPECT_EQ(ReadFor(fd_, 5, 5s), "still");
  EXPECT_EQ(proxy_.Live(), 1);
}

}  // namespace
}  // namespace quillo::testing
