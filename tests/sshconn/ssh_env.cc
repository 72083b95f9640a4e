/*
 * Reads the test server's settings from the environment, turns them into login specs, and lets the
 * SSH tests observe results through shell commands, /proc and recorded session events. A test
 * loads an SshEnv, builds a Spec from it and passes that with an EventLog to OpenShell, which
 * prepares the session, dials it and waits for a marker from the shell. EventLog keeps its list
 * under one mutex, and its waits look at that list again through the same public getters.
 * SpareSshd drives the server script and finds the log and pid files by the name made in its
 * constructor.
 */
#include "ssh_env.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>
#include <set>
#include <mutex>

#include "base/ids.h"
#include "termstream/pieces.h"

namespace quillo::sshconn::testing {

using ::quillo::testing::EnvOr;

SshEnv LoadSshEnv() {
  SshEnv e;
  e.host = EnvOr("QUILLO_TEST_SSH_HOST");
  // An unset or non-numeric port becomes 0.
  e.port = std::atoi(EnvOr("QUILLO_TEST_SSH_PORT", "0").c_str());
  e.user = EnvOr("QUILLO_TEST_SSH_USER");
  e.password = EnvOr("QUILLO_TEST_SSH_PASSWORD");
  e.key_path = EnvOr("QUILLO_TEST_SSH_KEY");
  e.key_enc_path = EnvOr("QUILLO_TEST_SSH_KEY_ENC");
  e.passphrase = EnvOr("QUILLO_TEST_SSH_KEY_PASSPHRASE");
  e.agent_sock = EnvOr("QUILLO_TEST_SSH_AGENT_SOCK");
  e.host_keys_dir = EnvOr("QUILLO_TEST_SSH_HOST_KEYS");
  e.sshd_script = EnvOr("QUILLO_TEST_SSHD_SCRIPT");
  e.sshd_dir = EnvOr("QUILLO_TEST_SSHD_DIR");
  return e;
}

Spec SshEnv::PasswordSpec() const {
  Spec s;
  s.host = host;
  s.port = port;
  s.user = user;
  s.auth_mode = "password";
  s.password = password;
  return s;
}

Spec SshEnv::KeySpec() const {
  Spec s;
  s.host = host;
  s.port = port;
  s.user = user;
  s.auth_mode = "key";
  // The spec carries the contents of the key file, not its path, and no passphrase is filled in.
  s.private_key = ReadFileOrDie(key_path);
  return s;
}

std::string ReadFileOrDie(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A failed open marks the test as failed but does not stop it; the caller then gets an empty
  // string.
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string TempDir(const std::string& name) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("quillo-ssh-" + name + "-" + std::to_string(getpid()) + "-" + base::NewUuid().substr(0, 8));
  std::filesystem::create_directories(dir);
  return dir.string();
}

// The exit status is dropped and standard error is not captured, so a command that fails silently
// looks like one with no output. Every trailing CR and LF goes, not just one.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

namespace {

struct TcpEntry {
  int local_port = 0, remote_port = 0;
  std::string state, inode;
};

std::vector<TcpEntry> TcpEntries() {
  std::vector<TcpEntry> out;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // Addresses are hex with the port after the last colon: "0100007F:1F90" gives "1F90", which
      // is port 8080 in base 16.
      std::size_t lc = local.rfind(':'), rc = remote.rfind(':');
      if (lc == std::string::npos || rc == std::string::npos) continue;
      out.push_back(TcpEntry{std::stoi(local.substr(lc + 1), nullptr, 16), std::stoi(remote.substr(rc + 1), nullptr, 16),
                             state, inode});
    }
  }
  return out;
}

}  // namespace

int ServerConnections(int port) {
  // The client ports of this process's connections to `port`, as seen so far: a server
  // socket is counted only when its peer is one of them, so another program's socket that
  // happens to have the same port number is not.
  static std::mutex mu;
  // Kept between calls because a client socket closed since then has no descriptor left to
  // recognise it by. A caller must therefore call once while its connection is open, or the
  // server's leftover socket is not counted later.
  static std::set<int> ours;
  std::lock_guard lock(mu);
  std::set<std::string> own_inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Cuts the inode out of the link text: "socket:[12345]" has 14 characters, so 14 - 9 = 5 are
    // taken from offset 8, giving "12345".
    if (!ec && target.starts_with("socket:[")) own_inodes.insert(target.substr(8, target.size() - 9));
  }
  std::vector<TcpEntry> entries = TcpEntries();
  // A pass of its own, since a server row may come before its client's row. With client port 50000
  // and server port 2222, the row 50000 to 2222 is learned here and the row 2222 to 50000 is
  // counted below.
  for (const TcpEntry& e : entries) {
    if (e.remote_port == port && own_inodes.contains(e.inode)) ours.insert(e.local_port);
  }
  int n = 0;
  for (const TcpEntry& e : entries) {
    bool kept = e.state == "01" || e.state == "08";  // ESTABLISHED, CLOSE_WAIT
    if (e.local_port == port && kept && ours.contains(e.remote_port)) n++;
  }
  return n;
}

// The count includes the descriptor that the directory walk itself holds open, so compare it with
// another result of this function, not with an absolute number.
int OpenFiles() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n++;
  return n;
}

std::string KeygenFingerprint(const std::string& pub) { return Shell("ssh-keygen -lf " + pub + " | cut -d' ' -f2"); }

// Only a reference to `env` is kept, so it must outlive this object. The random suffix keeps the
// files of several instances apart.
SpareSshd::SpareSshd(const SshEnv& env) : env_(env), name_("spare" + base::NewUuid().substr(0, 8)) {}

SpareSshd::~SpareSshd() { Stop(); }

int SpareSshd::Start(const std::string& keyset, int port) {
  std::string out = Shell("bash " + env_.sshd_script + " instance-start " + env_.sshd_dir + " " + name_ + " " + keyset +
                          (port > 0 ? " " + std::to_string(port) : std::string()));
  // The script's output is read as the port; empty or non-numeric output gives 0.
  return std::atoi(out.c_str());
}

// Also run by the destructor, whether or not Start succeeded or Stop was already called.
void SpareSshd::Stop() { Shell("bash " + env_.sshd_script + " instance-stop " + env_.sshd_dir + " " + name_); }

std::string SpareSshd::LogPath() const { return env_.sshd_dir + "/" + name_ + ".log"; }

pid_t SpareSshd::Pid() const {
  std::ifstream in(env_.sshd_dir + "/" + name_ + ".pid");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The returned function holds a bare pointer to this log, so the log must outlive everything that
// may still emit through it.
EmitFunc EventLog::Func() {
  return [this](std::string_view name, base::Json payload) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(Event{std::string(name), std::move(payload)});
    }
    cv_.notify_all();
  };
}

std::vector<EventLog::Event> EventLog::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

int EventLog::Count(const std::string& name) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& e : events_) n += e.name == name ? 1 : 0;
  return n;
}

std::string EventLog::Output(const std::string& id) const { return Decoded("term:" + id + ":output"); }

std::string EventLog::Decoded(const std::string& name) const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& e : events_) {
    if (e.name != name) continue;
    out += termstream::StreamBytes(e.payload);
  }
  return out;
}

bool EventLog::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  while (true) {
    // The lock is released around done() because predicates such as those of WaitOutput and
    // WaitEvent call getters that take mu_ themselves; holding it here would deadlock.
    lock.unlock();
    bool ok = done();
    lock.lock();
    if (ok) return true;
    // An event recorded between the check and this wait notifies nobody, so each sleep is capped
    // at 50 ms and the condition is then checked again.
    if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      lock.unlock();
      // One last check, for a condition that came true during the final sleep.
      return done();
    }
  }
}

// Searches the joined output, so a needle split over two events is still found.
bool EventLog::WaitOutput(const std::string& id, const std::string& needle, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Output(id).find(needle) != std::string::npos; }, timeout);
}

bool EventLog::WaitEvent(const std::string& name, std::chrono::milliseconds timeout) const {
  return WaitFor([&] { return Count(name) > 0; }, timeout);
}

HostKeyCallback AnyKey() {
  return {[](std::string_view, std::string_view, std::string_view) { return base::Ok(); }, {}};
}

std::shared_ptr<Session> OpenShell(SessionManager& m, const Spec& spec, EventLog& log, int cols, int rows) {
  auto s = m.PrepareSession(spec, cols, rows, log.Func());
  EXPECT_TRUE(s.has_value());
  if (!s) return nullptr;
  base::Status st = m.Dial((*s)->id());
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return nullptr;
  // The terminal echoes the typed line, which holds "READY-$((40+2))" and not "READY-42". Finding
  // the latter proves that the shell ran the command.
  EXPECT_TRUE((*s)->Write("echo READY-$((40+2))\n"));
  EXPECT_TRUE(log.WaitOutput((*s)->id(), "READY-42"));
  return *s;
}

}  // namespace quillo::sshconn::testing
