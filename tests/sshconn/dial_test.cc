// Dialling, authentication and host-key trust against the real test sshd.
#include "sshconn/dial.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/ids.h"
#include "sshconn/manager.h"
#include "ssh_env.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::AnyKey;
using testing::KeygenFingerprint;
using testing::ReadFileOrDie;
using testing::SpareSshd;
using testing::Shell;
using testing::SshEnv;
using testing::TempDir;

// Runs dials against the test sshd and against loopback ports that refuse or stay silent, then
// checks the exact error text, the error kind, the open-file count and what known_hosts holds
// afterwards. Most tests build a Spec, choose a host-key callback (AnyKey, or one from a
// HostKeyChecker over a temp file) and hand both to DialAndClose, which reduces a dial to a
// Status. The changed-key test goes through SessionManager instead, since accepting a key needs
// state kept between calls. SetUp redirects HOME before each body, so the user's known_hosts that
// some tests write stays inside a temp directory.
class DialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempDir("home");
    // The final 1 overwrites an existing HOME. This has to happen before a test asks for
    // UserKnownHostsPath(), or the real user's file could decide whether a host is trusted.
    setenv("HOME", home_.c_str(), 1);
  }
  std::string home_;
};

// A dial error comes back untouched, so callers can compare its text and kind. On success the
// connection must report a peer address and end within 5s of Close; a miss there fails the test
// through EXPECT, yet the returned status is still Ok.
base::Status DialAndClose(const HostKeyCallback& hk, const Spec& spec, DialOptions options = {}) {
  base::Result<std::shared_ptr<Conn>> c = Dial(hk, spec, options);
  if (!c) return std::unexpected(c.error());
  EXPECT_FALSE((*c)->remote_address().empty());
  (*c)->Close();
  EXPECT_TRUE((*c)->WaitEnded(5s));
  return base::Ok();
}

// The SHA256 fingerprint ssh-keygen prints for a public key file.
// A port on loopback with nothing listening.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 and bind lets the kernel pick a free port; getsockname then
  // reads back which one. The socket never listens and is closed before returning, so a connect to
  // that port is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Each case must fail with exactly its own text, which also pins the order of the checks: with
// both host and user empty, the host is the one reported.
TEST_F(DialTest, BadSpecsFailBeforeAnyNetwork) {
  // Port 1 on loopback: if a case did dial, its error would name the TCP dial instead.
  const std::string sock_dir = TempDir("nosock");
  struct Case {
    const char* name;
    Spec spec;
    const char* auth_sock;  // nullptr: unset
    std::string want;
  };
  auto spec = [](std::string host, std::string user, std::string mode, std::string key = "", std::string pass = "") {
    Spec s;
    s.host = std::move(host);
    s.port = 1;
    s.user = std::move(user);
    s.auth_mode = std::move(mode);
    s.private_key = std::move(key);
    s.passphrase = std::move(pass);
    return s;
  };
  // Without the variable this reads /dev/null and yields an empty string, and the two
  // encrypted-key cases below are then left out.
  const std::string enc_key = ReadFileOrDie(::quillo::testing::EnvOr("QUILLO_TEST_SSH_KEY_ENC", "/dev/null"));
  std::vector<Case> cases = {
      {"no host, no user", spec("", "", ""), nullptr, "host is required"},
      {"no user", spec("127.0.0.1", "", ""), nullptr, "user is required"},
      {"mode compared exactly", spec("127.0.0.1", "u", "Password"), nullptr, "unsupported auth mode \"Password\""},
      {"odd mode quoted", spec("127.0.0.1", "u", "a\"b\n"), nullptr, "unsupported auth mode \"a\\\"b\\n\""},
      {"key mode without key", spec("127.0.0.1", "u", "key"), nullptr, "private key is required for key auth"},
      {"unparsable key", spec("127.0.0.1", "u", "key", "not a key"), nullptr,
       "parse private key: invalid or unsupported key format"},
      {"agent without SSH_AUTH_SOCK", spec("127.0.0.1", "u", "agent"), nullptr,
       "SSH_AUTH_SOCK is not set; no agent available"},
      {"agent with empty SSH_AUTH_SOCK", spec("127.0.0.1", "u", "agent"), "", "SSH_AUTH_SOCK is not set; no agent available"},
      {"agent socket missing", spec("127.0.0.1", "u", "agent"), "/nonexistent/agent.sock",
       "connect to agent: dial unix /nonexistent/agent.sock: connect: no such file or directory"},
  };
  if (!enc_key.empty()) {
    cases.push_back({"encrypted key, no passphrase", spec("127.0.0.1", "u", "key", enc_key), nullptr,
                     "parse private key: this private key is passphrase protected"});
    cases.push_back({"encrypted key, wrong passphrase", spec("127.0.0.1", "u", "key", enc_key, "wrong"), nullptr,
                     "parse private key: invalid key or wrong passphrase"});
  }
  for (const auto& c : cases) {
    // The environment outlives an iteration, so each case sets or clears the variable itself.
    // Unset and set-but-empty are separate cases that must give the same message.
    if (c.auth_sock == nullptr) {
      unsetenv("SSH_AUTH_SOCK");
    } else {
      setenv("SSH_AUTH_SOCK", c.auth_sock, 1);
    }
    base::Status st = DialAndClose(AnyKey(), c.spec);
    // ASSERT rather than EXPECT, because the next line reads error(), which is only meaningful on
    // a failed status.
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want) << c.name;
  }
}

// Needs no server. A zero or negative port becomes 22, and an IPv6 host gains brackets so that its
// colons can't be confused with the port's: "2001:db8::1" with port 0 gives "[2001:db8::1]:22".
TEST_F(DialTest, Addresses) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"example.org", 0, "example.org:22"}, {"example.org", -5, "example.org:22"}, {"192.0.2.1", 2222, "192.0.2.1:2222"},
      {"::1", 2222, "[::1]:2222"},          {"2001:db8::1", 0, "[2001:db8::1]:22"},
  };
  for (const auto& c : cases) {
    Spec s;
    s.host = c.host;
    s.port = c.port;
    EXPECT_EQ(DialAddress(s), c.want);
  }
}

TEST_F(DialTest, EveryAuthMethodAgainstSshd) {
  QUILLO_SSH_ENV(env);
  Spec key_enc = env.KeySpec();
  key_enc.private_key = ReadFileOrDie(env.key_enc_path);
  key_enc.passphrase = env.passphrase;
  Spec agent = env.PasswordSpec();
  agent.auth_mode = "agent";
  // With the password gone, a successful dial can only have come from the agent.
  agent.password.clear();
  Spec empty_mode = env.PasswordSpec();
  empty_mode.auth_mode.clear();
  // Set before the loop, as the agent case finds its socket through this variable.
  setenv("SSH_AUTH_SOCK", env.agent_sock.c_str(), 1);
  struct Case {
    const char* name;
    Spec spec;
  };
  for (const auto& c : std::vector<Case>{{"password", env.PasswordSpec()},
                                         {"empty mode is password", empty_mode},
                                         {"key", env.KeySpec()},
                                         {"encrypted key", key_enc},
                                         {"agent", agent}}) {
    base::Status st = DialAndClose(AnyKey(), c.spec);
    EXPECT_TRUE(st) << c.name << ": " << st.error().message();
  }

  // The host key is accepted by AnyKey, so the refusal comes from authentication, and the error
  // names the method that was tried.
  Spec wrong = env.PasswordSpec();
  wrong.password = "not-the-password";
  base::Status st = DialAndClose(AnyKey(), wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "ssh: unable to authenticate: permission denied (password)");
}

// One Spec serves all three dials; only its port changes, from a closed one to a silent listener.
// None of them gets as far as authentication, so the user name is arbitrary.
TEST_F(DialTest, RefusedStalledAndCancelledDials) {
  Spec s;
  s.host = "127.0.0.1";
  s.user = "u";
  s.port = ClosedPort();
  base::Status refused = DialAndClose(AnyKey(), s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "dial tcp 127.0.0.1:" + std::to_string(s.port) + ": connect: connection refused");

  // A server that accepts and never speaks (the kernel completes the TCP handshake).
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nothing ever calls accept, so connections wait in the backlog; 8 leaves room for both dials
  // below.
  ASSERT_EQ(listen(lfd, 8), 0);
  socklen_t len = sizeof a;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  s.port = ntohs(a.sin_port);
  // A failed dial closes the socket it made, at every step.
  const int files = testing::OpenFiles();

  DialOptions quick;
  quick.timeout = 700ms;
  auto start = std::chrono::steady_clock::now();
  base::Status stalled = DialAndClose(AnyKey(), s, quick);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(stalled);
  // TCP did connect, so the timeout must surface as a handshake error and not as the "dial tcp"
  // text seen above.
  EXPECT_EQ(stalled.error().message(), "ssh: handshake with 127.0.0.1:" + std::to_string(s.port) + ": i/o timeout");
  EXPECT_TRUE(base::Is(stalled.error(), base::kDeadlineExceeded));
  // Wide enough for a slow machine over the 700ms limit, yet it still catches a dial that ignores
  // its timeout.
  EXPECT_LT(took, 3s);
  // The baseline was counted with the listener already open, so an equal count means the dial left
  // no descriptor of its own behind.
  EXPECT_EQ(testing::OpenFiles(), files);

  DialOptions cancel;
  // DialAndClose takes its options by value, so the test relies on the copied context seeing a
  // Cancel made on this one.
  cancel.ctx = base::Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    cancel.ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  base::Status cancelled = DialAndClose(AnyKey(), s, cancel);
  took = std::chrono::steady_clock::now() - start;
  // Joined before the next ASSERT: returning from the test with the thread still joinable would
  // terminate the program, and the thread also refers to the local `cancel`.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kCanceled)) << cancelled.error().message();
  EXPECT_LT(took, 3s);
  EXPECT_EQ(testing::OpenFiles(), files);
  close(lfd);
}

TEST_F(DialTest, FirstUseStrictAndSeededTrust) {
  QUILLO_SSH_ENV(env);
  const std::string id = "127.0.0.1:" + std::to_string(env.port);
  // known_hosts brackets the host when a port is written with it, while error messages use the
  // plain host:port form in `id`.
  const std::string field = "[127.0.0.1]:" + std::to_string(env.port);
  const std::string host_fp = KeygenFingerprint(env.host_keys_dir + "/main_ed25519.pub");
  const std::string host_pub = ReadFileOrDie(env.host_keys_dir + "/main_ed25519.pub");
  // Takes what lies between the first and last space of "type base64 comment". For "ssh-ed25519
  // AAAA me" the spaces are at 11 and 16, so it takes 4 characters from 12, "AAAA". The key's
  // comment must hold no space itself.
  const std::string host_key_b64 = host_pub.substr(host_pub.find(' ') + 1, host_pub.rfind(' ') - host_pub.find(' ') - 1);

  // Trust on first use writes the entry; the host is then accepted under strict mode.
  std::string path = TempDir("data") + "/known_hosts";
  auto tofu = HostKeyChecker::Make(nullptr, path, "");
  ASSERT_TRUE(DialAndClose(tofu->Callback(), env.PasswordSpec()));
  EXPECT_EQ(ReadFileOrDie(path), field + " ssh-ed25519 " + host_key_b64 + "\n");
  // A new checker on the same path, so the trust has to come from the file and not from the first
  // checker's memory.
  auto strict_known = HostKeyChecker::Make(nullptr, path, "");
  strict_known->SetStrict(true);
  EXPECT_TRUE(DialAndClose(strict_known->Callback(), env.PasswordSpec()));

  // Strict mode refuses an unknown host and writes nothing.
  std::string fresh = TempDir("data") + "/known_hosts";
  auto strict = HostKeyChecker::Make(nullptr, fresh, "");
  strict->SetStrict(true);
  base::Status st = DialAndClose(strict->Callback(), env.PasswordSpec());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "host key not found in known_hosts (strict mode rejects unknown hosts): " + id + " " + host_fp);
  EXPECT_FALSE(std::filesystem::exists(fresh));

  // A host known only from the user's own file is accepted in strict mode.
  std::filesystem::create_directories(home_ + "/.ssh");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the checker below reads it.
  std::ofstream(home_ + "/.ssh/known_hosts") << field << " ssh-ed25519 " << host_key_b64 << "\n";
  // `fresh` still doesn't exist here, so acceptance can only come from the user's file.
  auto seeded = HostKeyChecker::Make(nullptr, fresh, HostKeyChecker::UserKnownHostsPath());
  seeded->SetStrict(true);
  EXPECT_TRUE(DialAndClose(seeded->Callback(), env.PasswordSpec()));
  EXPECT_FALSE(std::filesystem::exists(fresh)) << "seeded keys are not copied into the program's file";
}

TEST_F(DialTest, HostNamedByNameInTheUsersFileIsTrustedInStrictMode) {
  QUILLO_SSH_ENV(env);
  const std::string port = std::to_string(env.port);
  const std::string host_pub = ReadFileOrDie(env.host_keys_dir + "/main_ed25519.pub");
  // Cuts off the trailing comment, leaving the type and base64 as a known_hosts line holds them.
  const std::string key = host_pub.substr(0, host_pub.rfind(' '));  // "ssh-ed25519 AAAA..."
  Spec by_name = env.PasswordSpec();
  by_name.host = "localhost";

  // The user's own file names the host as OpenSSH writes it when dialled by name.
  std::filesystem::create_directories(home_ + "/.ssh");
  std::ofstream(home_ + "/.ssh/known_hosts") << "[localhost]:" << port << " " << key << "\n";
  std::string path = TempDir("data") + "/known_hosts";
  auto strict = HostKeyChecker::Make(nullptr, path, HostKeyChecker::UserKnownHostsPath());
  strict->SetStrict(true);
  ASSERT_TRUE(DialAndClose(strict->Callback(), by_name));

  // First use by name writes the name beside the address, so a strict restart (and OpenSSH)
  // finds it by name.
  std::filesystem::remove(home_ + "/.ssh/known_hosts");
  auto tofu = HostKeyChecker::Make(nullptr, path, "");
  ASSERT_TRUE(DialAndClose(tofu->Callback(), by_name));
  std::string text = ReadFileOrDie(path);
  EXPECT_TRUE(text.starts_with("[localhost]:" + port + ",[")) << text;
  EXPECT_TRUE(text.ends_with("]:" + port + " " + key + "\n")) << text;
  // Opening the stream truncates the file, so the address entry is gone and the strict dial has to
  // match by name.
  std::ofstream(path) << "[localhost]:" << port << " " << key << "\n";  // the name alone
  auto restarted = HostKeyChecker::Make(nullptr, path, "");
  restarted->SetStrict(true);
  EXPECT_TRUE(DialAndClose(restarted->Callback(), by_name));
}

TEST_F(DialTest, StoredKeyTypeIsOfferedFirst) {
  QUILLO_SSH_ENV(env);
  // The server has an ed25519 and an ECDSA key; only the ECDSA one is trusted here.
  const std::string pub = ReadFileOrDie(env.host_keys_dir + "/main_ecdsa.pub");
  std::string path = TempDir("data") + "/known_hosts";
  std::ofstream(path) << "[127.0.0.1]:" << env.port << " " << pub.substr(0, pub.rfind(' ')) << "\n";
  auto checker = HostKeyChecker::Make(nullptr, path, "");
  checker->SetStrict(true);
  EXPECT_TRUE(DialAndClose(checker->Callback(), env.PasswordSpec()));

  // Without the hint the default order picks ed25519 and the host looks changed.
  HostKeyCallback no_hint = checker->Callback();
  no_hint.known_type = nullptr;
  base::Status st = DialAndClose(no_hint, env.PasswordSpec());
  ASSERT_FALSE(st);
  // The host does have an entry, only of another key type, so the result is a mismatch and not an
  // unknown host.
  EXPECT_TRUE(base::Is(st.error(), kHostKeyMismatch)) << st.error().message();
}

TEST_F(DialTest, ChangedHostKeyGivesTheMismatchTextUntilAccepted) {
  QUILLO_SSH_ENV(env);
  SpareSshd sshd(env);
  int port = sshd.Start("main");
  ASSERT_GT(port, 0);
  Spec spec = env.PasswordSpec();
  spec.port = port;
  const std::string id = "127.0.0.1:" + std::to_string(port);
  const std::string expected = KeygenFingerprint(env.host_keys_dir + "/main_ed25519.pub");
  const std::string got = KeygenFingerprint(env.host_keys_dir + "/alt_ed25519.pub");

  SessionManager m;
  std::string path = TempDir("data") + "/known_hosts";
  m.ConfigureHostKeys(path, "tofu");
  // The first connect stores the main key under "tofu" and returns its fingerprint, which is the
  // `expected` half of the later mismatch text.
  base::Result<std::string> fp = m.TestConnect(base::Context::Background(), spec);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, expected);

  sshd.Stop();
  // The same port is essential: trust is stored per host and port, so another port would look like
  // an unknown host instead of a changed key.
  ASSERT_EQ(sshd.Start("alt", port), port);
  const std::string mismatch = "host key mismatch for " + id + ": expected " + expected + ", got " + got;
  fp = m.TestConnect(base::Context::Background(), spec);
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().message(), mismatch);

  // A settings save replaces the checker: its pending key is gone.
  m.ConfigureHostKeys(path, "tofu");
  base::Status lost = m.AcceptHostKey(id, got);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "no pending host key for " + id);

  // Connecting again is what makes the key pending in the new checker; the refused dial records it
  // for AcceptHostKey.
  fp = m.TestConnect(base::Context::Background(), spec);
  ASSERT_FALSE(fp);
  EXPECT_EQ(fp.error().message(), mismatch);
  // The fingerprint must be that of the key just offered. Passing the old one is refused without
  // dropping the pending key, as the next acceptance still succeeds.
  base::Status wrong = m.AcceptHostKey(id, expected);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "no pending host key for " + id);
  ASSERT_TRUE(m.AcceptHostKey(id, got));
  fp = m.TestConnect(base::Context::Background(), spec);
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_EQ(*fp, got);

  // The acceptance was written: a new manager on the same file trusts the new key.
  SessionManager later;
  // Strict mode can't learn a key on first use, so success here proves the new key was read from
  // the file.
  later.ConfigureHostKeys(path, "strict");
  EXPECT_TRUE(later.TestConnect(base::Context::Background(), spec));
}

}  // namespace
}  // namespace quillo::sshconn
