// A scripted SSH server on libssh's server API, for what a real server will not do: keyboard-
// interactive info requests without end, with many prompts, echoed, enormous or not UTF-8
// prompts, a stall once the password came, login banners of megabytes or full of escape
// sequences. It offers keyboard-interactive only, plays one script on every connection and
// records the answers it was given. A script that lets the client in also opens its session
// channel, pseudo-terminal and shell, and then prints nothing.
//
//   HostileSshd sshd({.rounds = {{{"Password: "}}}, .banner = "hello\x1b]52;c;...\a"});
//   ... dial 127.0.0.1:sshd.port() ...
//   sshd.Answers();  // {"the-password"}
//
// Thread safety: Answers and the counters may be called from any thread. Each connection is
// served on a thread of its own; the destructor ends every connection and joins them.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "testing/loopback.h"

namespace quillo::sshconn::testing {

struct HostilePrompt {
  std::string text;
  bool echo = false;
};

struct HostileScript {
  // The info requests, each sent once the answers to the one before have come.
  std::vector<std::vector<HostilePrompt>> rounds{};
  // The last round again for ever: no end of the login.
  bool endless = false;
  // After the first answers nothing more is read or sent (the socket stays open).
  bool stall_after_answer = false;
  // The banner, sent before the reply to the first authentication request; empty: none.
  std::string banner{};
  // After the rounds the login succeeds; otherwise it fails.
  bool accept = true;
  // The plain password method is offered too, and every password it gets is refused.
  bool refuse_password = false;
};

class HostileSshd {
 public:
  // Listens on a free port of 127.0.0.1 with a fresh ed25519 host key.
  explicit HostileSshd(HostileScript script);
  ~HostileSshd();
  HostileSshd(const HostileSshd&) = delete;
  HostileSshd& operator=(const HostileSshd&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }
  // Every answer a client gave to a prompt, in order, over all connections.
  std::vector<std::string> Answers() const;
  // Every password sent through the plain password method, over all connections.
  std::vector<std::string> Passwords() const;
  // Info requests sent so far, all connections.
  int Rounds() const { return rounds_sent_; }
  // Connections whose thread has not yet ended.
  int Live() const { return live_; }

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Blocks until the server stops.
  void StallUntilStopped();

  const HostileScript script_;
  void* bind_ = nullptr;  // ssh_bind, kept out of this header so tests need no libssh
  ::quillo::testing::LoopbackListener listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> rounds_sent_{0};
  std::atomic<int> live_{0};
  mutable base::Mutex mu_;
  base::CondVar stopped_;
  std::vector<std::string> answers_ GUARDED_BY(mu_);
  std::vector<std::string> passwords_ GUARDED_BY(mu_);
  std::vector<int> conn_fds_ GUARDED_BY(mu_);
  std::vector<std::thread> conns_ GUARDED_BY(mu_);
  std::thread acceptor_;
};

}  // namespace quillo::sshconn::testing
