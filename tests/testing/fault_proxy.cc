/*
 * Relays TCP connections from a loopback port to a target while a test switches faults on and off:
 * stalls, rate limits, delays, refusals, resets and cut-offs. An acceptor thread takes each
 * client, dials the target and starts a relay thread for the pair. The switches only change a
 * Faults record under mu_; relays work on copies of it taken every round, so running connections
 * follow a change too. Resets and cut-offs are announced by counters, and a relay acts when a
 * counter differs from the one it knows. The destructor ends the acceptor first, then the relays.
 */
#include "testing/fault_proxy.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <utility>

namespace quillo::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Small kernel buffers on the relay's own sockets, so bytes wait in the relay (where the
// faults act on them) rather than in a deep kernel queue the faults cannot see.
constexpr int kSocketBuffer = 64 * 1024;
// Bytes held per direction: without a limit, or at most a tenth of a second at the
// throttled rate (a modest line buffer), never below one read.
constexpr std::size_t kQueueLimit = 256 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;
constexpr std::size_t kMinQueue = kReadSize;
// Bytes a throttled direction may send at once after a pause: a twentieth of a second.
constexpr std::int64_t kBurstDivisor = 20;
constexpr auto kDialLimit = std::chrono::seconds(5);

// Lingering with a zero timeout makes close() drop unsent data and send a reset instead of a FIN.
void ResetSocket(int fd) {
  if (fd < 0) return;
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

void SmallBuffers(int fd) {
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof kSocketBuffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof kSocketBuffer);
  // Without this, small throttled sends could be held back and merged by the kernel, which would
  // blur the timing.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The bytes of one read. They may leave once `due` has passed, and `sent` marks how far partial
// sends have got.
struct Chunk {
  Clock::time_point due;
  std::string data;
  std::size_t sent = 0;
};

// One way of a relayed connection: what was read from `from` and waits to go to `to`.
struct Direction {
  Direction(int from_fd, int to_fd) : from(from_fd), to(to_fd) {}
  int from;
  int to;
  std::deque<Chunk> queue;
  // Bytes in the queue not yet sent; partial sends lower it too.
  std::size_t queued = 0;
  bool read_end = false;  // `from` sent its FIN
  bool write_shut = false;  // the FIN was passed on to `to`
  // Bytes that may be sent now under a rate limit. Fractions are kept so that slow rates add up
  // over several rounds.
  double tokens = 0;
  Clock::time_point refilled = Clock::now();

  bool Done() const { return write_shut; }
};

// A rate of 1000000 gives 100000 bytes; 50000 would give 5000 and is raised to 16384; 10000000 is
// cut to 262144.
std::size_t QueueLimit(std::int64_t rate) {
  if (rate <= 0) return kQueueLimit;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rate / 10), kMinQueue, kQueueLimit);
}

}  // namespace

FaultProxy::FaultProxy(std::string target_host, int target_port)
    : host_(std::move(target_host)), target_port_(target_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  SmallBuffers(fd);  // inherited by accepted sockets, before their window is agreed
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in the address is 0, so the kernel picks a free one and getsockname reads it back.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  // Set only once the socket listens: the destructor takes a negative value to mean that there is
  // no thread to stop.
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

FaultProxy::~FaultProxy() {
  if (listen_fd_ < 0) return;
  // Relays see the flag in their next round. The acceptor polls without a timeout, so it needs the
  // write to stop_fd_ to wake up.
  stopping_ = true;
  std::uint64_t one = 1;
  (void)!write(stop_fd_, &one, sizeof one);
  // Joined first, so that no relay can be added once the list is taken.
  acceptor_.join();
  std::list<std::thread> relays;
  {
    base::MutexLock lock(&mu_);
    // The list is taken under the lock but joined without it: relays lock mu_ in Snapshot, and
    // joining while holding it would deadlock.
    relays.swap(relays_);
  }
  for (auto& t : relays) t.join();
  close(listen_fd_);
  close(stop_fd_);
}

FaultProxy::Faults FaultProxy::Snapshot() const {
  base::MutexLock lock(&mu_);
  return faults_;
}

void FaultProxy::Pass() {
  base::MutexLock lock(&mu_);
  faults_.stalled = false;
  faults_.refuse = false;
  faults_.rate = 0;
  faults_.delay = std::chrono::milliseconds(0);
  faults_.drop_after = -1;
  // Makes running relays drop a countdown already begun and take up -1. The reset counter is left
  // alone, so connections survive.
  ++faults_.drop_gen;
}

void FaultProxy::Stall(bool on) {
  base::MutexLock lock(&mu_);
  faults_.stalled = on;
}

void FaultProxy::Throttle(std::int64_t bytes_per_second) {
  base::MutexLock lock(&mu_);
  faults_.rate = std::max<std::int64_t>(bytes_per_second, 0);
}

void FaultProxy::Delay(std::chrono::milliseconds each_way) {
  base::MutexLock lock(&mu_);
  faults_.delay = std::max(each_way, std::chrono::milliseconds(0));
}

// Each connection counts down for itself, both ways together, from the round in which it sees the
// change. Zero resets it at once, and a negative value sets no limit.
void FaultProxy::DropAfter(std::int64_t bytes) {
  base::MutexLock lock(&mu_);
  faults_.drop_after = bytes;
  ++faults_.drop_gen;
}

void FaultProxy::Refuse(bool on) {
  base::MutexLock lock(&mu_);
  faults_.refuse = on;
}

void FaultProxy::Reset() {
  base::MutexLock lock(&mu_);
  // Relays started earlier hold the old number and end; later connections start with the new one.
  ++faults_.reset_gen;
}

// Returns a connected, non-blocking socket that the caller must close, or -1. Addresses are tried
// in turn with up to kDialLimit for each, and the acceptor takes no other client meanwhile.
int FaultProxy::DialTarget() const {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_.c_str(), std::to_string(target_port_).c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    SmallBuffers(fd);
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      close(fd);
      fd = -1;
      continue;
    }
    // A non-blocking connect reports its outcome later: the socket turns writable, and SO_ERROR
    // then tells success from failure.
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDialLimit).count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  return fd;
}

void FaultProxy::AcceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    if (p[1].revents != 0) return;
    if ((p[0].revents & POLLIN) == 0) continue;
    int client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client < 0) continue;
    // Counts refused clients and those whose dial fails as well.
    ++accepted_;
    Faults f = Snapshot();
    if (f.refuse) {
      ResetSocket(client);
      continue;
    }
    int server = DialTarget();
    if (server < 0) {
      ResetSocket(client);
      continue;
    }
    // Raised before the thread starts, so the relay's own decrement cannot come first.
    ++live_;
    base::MutexLock lock(&mu_);
    // The reset counter is read after the dial, so a Reset during the dial does not end this
    // connection.
    relays_.emplace_back([this, client, server, gen = faults_.reset_gen] { Relay(client, server, gen); });
  }
}

// Moves bytes both ways on one thread. Each round takes the faults, works out what each socket may
// do, polls, reads into the queues, sends from them and passes on FINs. It owns both sockets and
// ends through `finish`.
void FaultProxy::Relay(int client, int server, std::uint64_t reset_gen) {
  SetNonBlocking(client);
  SetNonBlocking(server);
  Direction dirs[2] = {{client, server}, {server, client}};
  // Starting at 0 lets a connection opened after DropAfter see a different counter in its first
  // round and take up the limit as well.
  std::uint64_t drop_gen = 0;
  std::int64_t drop_left = -1;
  // Ends the connection: both sockets reset, or closed after their FINs were passed on.
  auto finish = [&](bool reset) {
    if (reset) {
      ResetSocket(client);
      ResetSocket(server);
    } else {
      close(client);
      close(server);
    }
    --live_;
  };

  while (true) {
    const Faults f = Snapshot();
    if (stopping_ || f.reset_gen != reset_gen || drop_left == 0) return finish(true);
    if (f.drop_gen != drop_gen) {
      drop_gen = f.drop_gen;
      drop_left = f.drop_after;
      if (drop_left == 0) return finish(true);
    }
    const auto now = Clock::now();
    const std::size_t limit = QueueLimit(f.rate);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kTick);

    // What each socket is polled for: reading for the way it starts, writing for the way it
    // ends.
    short events[2] = {0, 0};
    bool can_write[2] = {false, false};
    for (int d = 0; d < 2; ++d) {
      Direction& dir = dirs[d];
      if (f.rate > 0) {
        // At 100000 bytes a second the burst is 5000, and 10 ms add 1000 tokens. The floor of 1
        // keeps rates below 20 from never reaching a whole byte.
        const double burst = std::max<double>(static_cast<double>(f.rate / kBurstDivisor), 1.0);
        dir.tokens = std::min(burst, dir.tokens + static_cast<double>(f.rate) *
                                                      std::chrono::duration<double>(now - dir.refilled).count());
      }
      // Moved on even without a rate limit, so that a later Throttle does not credit the time
      // before it.
      dir.refilled = now;
      // Nothing is read or sent during a stall, so data backs up in the kernel buffers and then at
      // the sender.
      if (f.stalled) continue;
      if (!dir.read_end && dir.queued < limit) events[d] |= POLLIN;
      if (dir.queue.empty()) continue;
      const Chunk& head = dir.queue.front();
      if (head.due > now) {
        // The cast rounds down; the extra millisecond avoids waking just before the chunk is due
        // and polling with no wait.
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(head.due - now) +
                                  std::chrono::milliseconds(1));
      } else if (f.rate > 0 && dir.tokens < 1) {
        // With half a token at 100 bytes a second, the missing half takes 5 ms, so the wait is 6.
        wait = std::min(wait, std::chrono::milliseconds(1 + static_cast<int>(1000.0 * (1 - dir.tokens) / static_cast<double>(f.rate))));
      } else {
        can_write[d] = true;
        // Direction d reads from socket d and writes to the other one.
        events[1 - d] |= POLLOUT;
      }
    }
    pollfd p[2] = {{client, events[0], 0}, {server, events[1], 0}};
    int n = poll(p, 2, static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) return finish(true);
    // A switch made while the poll waited applies to the bytes it woke for.
    const Faults now_faults = Snapshot();
    if (now_faults.stalled || now_faults.reset_gen != reset_gen) continue;

    for (int d = 0; d < 2; ++d) {
      Direction& dir = dirs[d];
      const pollfd& in = p[d];
      // A reset from either peer is passed on, whatever the faults (a dead line passes
      // nothing, but the relay stands for the far end's host too).
      if ((in.revents & POLLERR) != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(in.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) return finish(true);
      }
      if ((in.revents & POLLIN) != 0 && (events[d] & POLLIN) != 0) {
        // Reads no more than the room left: with a limit of 16384 and 10000 queued, at most 6384
        // bytes.
        std::string buf(std::min(kReadSize, limit - std::min(limit, dir.queued)), '\0');
        if (buf.empty()) buf.resize(1);
        ssize_t got = read(dir.from, buf.data(), buf.size());
        if (got > 0) {
          buf.resize(static_cast<std::size_t>(got));
          dir.queued += buf.size();
          // Only the head of the queue is checked for being due, so chunks keep their order even
          // when the delay is lowered between them.
          dir.queue.push_back({Clock::now() + now_faults.delay, std::move(buf)});
        } else if (got == 0) {
          dir.read_end = true;
        } else if (errno != EAGAIN && errno != EINTR) {
          return finish(true);
        }
      }
    }
    for (int d = 0; d < 2; ++d) {
      Direction& dir = dirs[d];
      // Errors and hang-ups count as writable too, so that send() runs and reports the failure.
      if (!can_write[d] || (p[1 - d].revents & (POLLOUT | POLLERR | POLLHUP)) == 0) continue;
      Chunk& head = dir.queue.front();
      std::size_t size = head.data.size() - head.sent;
      // can_write required at least one whole token, so this never comes to zero.
      if (f.rate > 0) size = std::min(size, static_cast<std::size_t>(dir.tokens));
      if (drop_left > 0) size = std::min(size, static_cast<std::size_t>(drop_left));
      // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that could end
      // the process.
      ssize_t put = send(dir.to, head.data.data() + head.sent, size, MSG_NOSIGNAL);
      if (put < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return finish(true);
      }
      head.sent += static_cast<std::size_t>(put);
      dir.queued -= static_cast<std::size_t>(put);
      relayed_ += put;
      if (f.rate > 0) dir.tokens -= static_cast<double>(put);
      if (drop_left > 0) drop_left -= std::min<std::int64_t>(drop_left, put);
      if (head.sent == head.data.size()) dir.queue.pop_front();
    }
    for (Direction& dir : dirs) {
      // The FIN waits until the queue is empty, so it cannot overtake data. The other way stays
      // open, which keeps half-closed connections working.
      if (dir.read_end && dir.queue.empty() && !dir.write_shut && !f.stalled) {
        shutdown(dir.to, SHUT_WR);
        dir.write_shut = true;
      }
    }
    if (dirs[0].Done() && dirs[1].Done()) return finish(false);
  }
}

}  // namespace quillo::testing
