// A TCP relay on 127.0.0.1 between a client under test and a real server, which makes the
// link between them misbehave on request: stall both ways with the sockets left open, reset,
// cut after N bytes, throttle, delay each way, or refuse new connections. Every switch
// applies to the connections already relayed as well as to new ones, within one tick.
//
//   FaultProxy proxy("127.0.0.1", sshd_port);
//   ... dial 127.0.0.1:proxy.port() ...
//   proxy.Throttle(100 * 1000);   // 100 KB/s each way
//   proxy.Stall(true);            // nothing passes; both sockets stay open
//   proxy.Reset();                // every live connection gets a reset, both ends
//
// Faults combine: a throttled link can also be delayed and cut after N bytes; Pass() clears
// them all. Resets are acts, not states: Reset() cuts what is live now, later connections
// pass (use Refuse or Stall for a link that stays down).
//
// The relay holds little in flight (small socket buffers, a queue of about a tenth of a
// second at the throttled rate), so a throttled link behaves like a slow line, not like a
// fast one with a deep buffer in front.
//
// Thread safety: every method may be called from any thread, also while connections are
// live. Each relayed connection runs on a thread of its own; the destructor resets every
// live connection and joins the threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

#include "base/mutex.h"

namespace quillo::testing {

class FaultProxy {
 public:
  // Listens on a free port of 127.0.0.1 and relays each connection to target_host (a
  // numeric IPv4 or IPv6 address, or "localhost") at target_port. ok() is false when it
  // could not listen.
  FaultProxy(std::string target_host, int target_port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }

  // Clears every fault: no stall, no limit, no delay, no cut, new connections accepted.
  void Pass();
  // While on, no byte passes either way; the sockets stay open and what was read is kept.
  void Stall(bool on);
  // At most this many bytes per second each way on each connection; 0: no limit.
  void Throttle(std::int64_t bytes_per_second);
  // Each byte is held this long before it goes on, each way.
  void Delay(std::chrono::milliseconds each_way);
  // Each connection, live or new, is reset once this many more bytes (both ways summed)
  // have passed, counted from this call or from its start; a negative count: no cut.
  void DropAfter(std::int64_t bytes);
  // While on, new connections are accepted and reset at once (the server's port looks
  // closed); live ones go on.
  void Refuse(bool on);
  // Resets every live connection now, towards both its client and the server.
  void Reset();

  // Relayed connections open now.
  int Live() const { return live_; }
  // Connections accepted so far (refused ones included).
  int Accepted() const { return accepted_; }
  // Bytes passed on so far, both ways, every connection.
  std::int64_t Relayed() const { return relayed_; }

  // How often a connection looks at the switches when nothing else wakes it.
  static constexpr auto kTick = std::chrono::milliseconds(5);

 private:
  struct Faults {
    bool stalled = false;
    bool refuse = false;
    std::int64_t rate = 0;  // bytes per second; 0: no limit
    std::chrono::milliseconds delay{0};
    std::int64_t drop_after = -1;
    std::uint64_t drop_gen = 0;  // bumped by each DropAfter, so live connections restart their count
    std::uint64_t reset_gen = 0;  // bumped by each Reset
  };
  Faults Snapshot() const;
  void AcceptLoop();
  void Relay(int client, int server, std::uint64_t reset_gen);
  int DialTarget() const;

  std::string host_;
  int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;  // an eventfd: readable once the proxy stops
  std::atomic<bool> stopping_{false};
  std::atomic<int> live_{0};
  std::atomic<int> accepted_{0};
  std::atomic<std::int64_t> relayed_{0};
  mutable base::Mutex mu_;
  Faults faults_ GUARDED_BY(mu_);
  std::list<std::thread> relays_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace quillo::testing
