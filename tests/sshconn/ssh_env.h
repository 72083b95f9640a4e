// The test sshd (scripts/servers/sshd.sh) as the SSH tests see it, and a recorder of
// session events.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "sshconn/emit.h"
#include "sshconn/host_keys.h"
#include "sshconn/manager.h"
#include "sshconn/spec.h"
#include "testing/servers.h"

namespace quillo::sshconn::testing {

struct SshEnv {
  std::string host;
  int port = 0;
  std::string user, password;
  std::string key_path, key_enc_path, passphrase;
  std::string agent_sock;
  std::string host_keys_dir;
  std::string sshd_script, sshd_dir;

  Spec PasswordSpec() const;
  Spec KeySpec() const;
};

SshEnv LoadSshEnv();
std::string ReadFileOrDie(const std::string& path);
// A fresh folder under the test temp dir.
std::string TempDir(const std::string& name);
// Runs a shell command line, returns its standard output (trimmed of a final newline).
std::string Shell(const std::string& command);

// The server's TCP sockets on `port`, established or waiting for the server's own close,
// whose peers were this process's connections: the logins it still keeps for us (read
// from /proc/net/tcp and tcp6).
int ServerConnections(int port);
// This process's open file descriptors.
int OpenFiles();

// The SHA256 fingerprint ssh-keygen prints for a public key file.
std::string KeygenFingerprint(const std::string& pub);

// An extra sshd of our own, so restarting it with other host keys disturbs no other test,
// and its log holds only what this test's connections did.
class SpareSshd {
 public:
  explicit SpareSshd(const SshEnv& env);
  ~SpareSshd();
  SpareSshd(const SpareSshd&) = delete;
  SpareSshd& operator=(const SpareSshd&) = delete;
  // Starts with host key set `keyset` ("main" or "alt") on `port` (0: a free one); returns
  // the port, or 0 on failure.
  int Start(const std::string& keyset, int port = 0);
  void Stop();
  std::string LogPath() const;
  // The listening sshd's pid; 0 when it is not running.
  pid_t Pid() const;

 private:
  const SshEnv& env_;
  const std::string name_;
};

// Records every event; waits are bounded.
class EventLog {
 public:
  struct Event {
    std::string name;
    base::Json payload;
  };

  EmitFunc Func();
  std::vector<Event> Events() const;
  int Count(const std::string& name) const;
  // Decoded bytes of every "term:<id>:output" event, in order.
  std::string Output(const std::string& id) const;
  // Decoded bytes of every event named `name` (base64 payloads), in order.
  std::string Decoded(const std::string& name) const;
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;
  bool WaitOutput(const std::string& id, const std::string& needle,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitEvent(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
};

// Trusts whatever host key the server shows: for tests about other things than trust.
HostKeyCallback AnyKey();

// Registers and dials a session of `cols` x `rows`; the shell is ready once a marker has
// come back. Null (with the failure reported) when it did not come up.
std::shared_ptr<Session> OpenShell(SessionManager& m, const Spec& spec, EventLog& log, int cols = 80, int rows = 24);

}  // namespace quillo::sshconn::testing

// Declares `env` for the test sshd, or skips (fails under CI) when it is not running.
#define QUILLO_SSH_ENV(env)                                     \
  QUILLO_REQUIRE_ENV(env##_host_, "QUILLO_TEST_SSH_HOST");      \
  const ::quillo::sshconn::testing::SshEnv env = ::quillo::sshconn::testing::LoadSshEnv()
