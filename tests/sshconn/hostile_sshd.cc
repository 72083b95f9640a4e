/*
 * Runs the scripted server on two kinds of thread: one accepts sockets, and one per connection
 * plays the script in a libssh message loop. Both kinds share the recorded answers and passwords,
 * the list of open sockets and the list of threads, guarded by one mutex, while the stop flag and
 * the counters are atomic. Stopping depends on order: the flag and the socket shutdowns come
 * first, then the acceptor is joined, then the connection threads, and the libssh bind they use is
 * freed last.
 */
#include "hostile_sshd.h"

#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>

namespace quillo::sshconn::testing {
namespace {

ssh_bind Bind(void* b) { return static_cast<ssh_bind>(b); }

// Sends one info request of the script.
bool SendRound(ssh_message m, const std::vector<HostilePrompt>& round) {
  // Holds bare pointers into the round's strings, so the round must stay alive and unchanged until
  // the request is sent; script_ is const and outlives the connection threads.
  std::vector<const char*> texts;
  std::vector<char> echo;
  for (const HostilePrompt& p : round) {
    texts.push_back(p.text.c_str());
    echo.push_back(p.echo ? 1 : 0);
  }
  return ssh_message_auth_interactive_request(m, "", "", static_cast<unsigned>(round.size()), texts.data(),
                                              echo.data()) == SSH_OK;
}

bool SendBanner(ssh_session s, const std::string& text) {
  ssh_string banner = ssh_string_new(text.size());
  if (banner == nullptr) return false;
  // Filled by length rather than as a C string, so escape and zero bytes in the banner go out
  // unchanged.
  ssh_string_fill(banner, text.data(), text.size());
  bool ok = ssh_send_issue_banner(s, banner) == SSH_OK;
  ssh_string_free(banner);
  return ok;
}

}  // namespace

// An early return leaves port_ at 0, which ok() reports as failure. The acceptor starts last
// because its threads read bind_ and script_ without a lock.
HostileSshd::HostileSshd(HostileScript script) : script_(std::move(script)) {
  ssh_key key = nullptr;
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &key) != SSH_OK) return;
  ssh_bind b = ssh_bind_new();
  bind_ = b;
  // The bind owns the key from here on.
  if (ssh_bind_options_set(b, SSH_BIND_OPTIONS_IMPORT_KEY, key) != SSH_OK) {
    ssh_key_free(key);
    return;
  }
  if (listener_.port() == 0) return;
  port_ = listener_.port();
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HostileSshd::~HostileSshd() {
  {
    base::MutexLock lock(&mu_);
    // Set under mu_ so that AcceptLoop, which checks it again under the same mutex, has either
    // already listed its socket for the shutdown below or will close it itself.
    stopping_ = true;
    stopped_.SignalAll();
    // Wakes every blocked libssh read; each thread then ends its session.
    for (int fd : conn_fds_) shutdown(fd, SHUT_RDWR);
  }
  // Joined before conns_ is taken, since a running acceptor could still add a thread that nobody
  // would join.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> conns;
  {
    base::MutexLock lock(&mu_);
    // Moved out so the joins run without mu_; Serve needs that mutex to finish, and joining under
    // it would deadlock.
    conns.swap(conns_);
  }
  for (std::thread& t : conns) t.join();
  if (bind_ != nullptr) ssh_bind_free(Bind(bind_));
}

std::vector<std::string> HostileSshd::Answers() const {
  base::MutexLock lock(&mu_);
  return answers_;
}

std::vector<std::string> HostileSshd::Passwords() const {
  base::MutexLock lock(&mu_);
  return passwords_;
}

void HostileSshd::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listener_.fd(), POLLIN, 0};
    // Waits at most 50 ms at a time, which bounds how long the loop takes to notice stopping_ when
    // no client comes.
    if (poll(&p, 1, 50) <= 0) continue;
    int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    base::MutexLock lock(&mu_);
    if (stopping_) {
      close(fd);
      break;
    }
    conn_fds_.push_back(fd);
    // Counted before the thread exists, so the decrement at the end of Serve can't come first and
    // take live_ below zero.
    ++live_;
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void HostileSshd::StallUntilStopped() {
  base::MutexLock lock(&mu_);
  stopped_.Wait(&mu_, [this] { return stopping_.load(); });
}

void HostileSshd::Serve(int fd) {
  ssh_session s = ssh_new();
  // The session owns the socket once accepted; a shutdown from the destructor still reaches it.
  bool accepted = s != nullptr && ssh_bind_accept_fd(Bind(bind_), s, fd) == SSH_OK;
  if (accepted && ssh_handle_key_exchange(s) == SSH_OK) {
    ssh_set_auth_methods(s, SSH_AUTH_METHOD_INTERACTIVE | (script_.refuse_password ? SSH_AUTH_METHOD_PASSWORD : 0));
    // An empty banner counts as already sent, so the loop needs only one flag for both cases.
    bool banner_sent = script_.banner.empty();
    std::size_t round = 0;
    bool done = false;
    while (!done && !stopping_) {
      ssh_message m = ssh_message_get(s);
      if (m == nullptr) break;
      const int type = ssh_message_type(m);
      const int subtype = ssh_message_subtype(m);
      if (type == SSH_REQUEST_AUTH && !banner_sent) {
        banner_sent = true;
        SendBanner(s, script_.banner);
      }
      if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_PASSWORD && script_.refuse_password) {
        const char* p = ssh_message_auth_password(m);
        {
          base::MutexLock lock(&mu_);
          passwords_.push_back(p != nullptr ? p : "");
        }
        ssh_message_reply_default(m);
      } else if (type == SSH_REQUEST_AUTH && subtype == SSH_AUTH_METHOD_INTERACTIVE) {
        if (ssh_message_auth_kbdint_is_response(m)) {
          base::MutexLock lock(&mu_);
          for (int i = 0, n = ssh_userauth_kbdint_getnanswers(s); i < n; ++i) {
            const char* a = ssh_userauth_kbdint_getanswer(s, i);
            answers_.push_back(a != nullptr ? a : "");
          }
        }
        // Checked after the answers are recorded, so a test can read them from Answers() while the
        // connection hangs.
        if (ssh_message_auth_kbdint_is_response(m) && script_.stall_after_answer) {
          ssh_message_free(m);
          StallUntilStopped();
          break;
        }
        // Two rounds with endless set play as 0, 1, 1, 1 and so on; without it the third
        // interactive message falls through to accept or refuse. Without rounds the first message
        // is decided at once, and size() - 1 is not evaluated on an empty list.
        if (round < script_.rounds.size() || (script_.endless && !script_.rounds.empty())) {
          SendRound(m, script_.rounds[std::min(round, script_.rounds.size() - 1)]);
          ++round;
          ++rounds_sent_;
        } else if (script_.accept) {
          ssh_message_auth_reply_success(m, 0);
        } else {
          ssh_message_reply_default(m);
        }
      } else if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_SESSION) {
        if (ssh_message_channel_request_open_reply_accept(m) == nullptr) done = true;
      } else if (type == SSH_REQUEST_CHANNEL &&
                 (subtype == SSH_CHANNEL_REQUEST_PTY || subtype == SSH_CHANNEL_REQUEST_SHELL)) {
        ssh_message_channel_request_reply_success(m);
      } else {
        ssh_message_reply_default(m);
      }
      ssh_message_free(m);
    }
  }
  {
    // Out of the list before the session closes the socket, so no shutdown hits a reused number.
    base::MutexLock lock(&mu_);
    conn_fds_.erase(std::remove(conn_fds_.begin(), conn_fds_.end(), fd), conn_fds_.end());
  }
  if (!accepted) close(fd);
  if (s != nullptr) {
    ssh_disconnect(s);
    ssh_free(s);
  }
  // Comes after the session is freed, so Live() reaching 0 means every accepted connection has
  // released its session.
  --live_;
}

}  // namespace quillo::sshconn::testing
