// What the shell tool's sandbox tests share: the call arguments, a folder outside every place
// the sandbox lets a command write, the sandboxes that work here, and the re-run of a test as
// an unprivileged user.
#pragma once

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "harness/tools/sandbox.h"

namespace harness::tools::testing {

inline std::string BashArgs(const std::string& command, const std::string& more = "") {
  quillo::base::Json j = quillo::base::Json::object();
  j["command"] = command;
  j["description"] = "test command";
  std::string s = quillo::base::JsonCompact(j);
  if (!more.empty()) s = s.substr(0, s.size() - 1) + "," + more + "}";
  return s;
}

// A folder outside every place the sandbox lets a command write: the current folder (the
// build folder, or the test user's home), unless it lies under a temporary folder (a clone in
// /tmp), then the user's own home.
class OutsideDir {
 public:
  OutsideDir() {
    namespace fs = std::filesystem;
    fs::path base = fs::current_path();
    if (UnderTemporaryFolder(base) || ::access(base.c_str(), W_OK) != 0) {
      const passwd* pw = ::getpwuid(::getuid());
      if (pw == nullptr || pw->pw_dir == nullptr) std::abort();
      base = pw->pw_dir;
    }
    std::string templ = (base / "bash-outside-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    path_ = fs::canonical(templ).string();
  }
  ~OutsideDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  OutsideDir(const OutsideDir&) = delete;
  OutsideDir& operator=(const OutsideDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  static bool UnderTemporaryFolder(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::vector<std::string> temps = {"/tmp", "/var/tmp", "/dev/shm"};
    if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') temps.emplace_back(t);
    const std::string s = fs::weakly_canonical(p).string() + "/";
    for (const std::string& t : temps) {
      std::error_code ec;
      const fs::path real = fs::weakly_canonical(t, ec);
      if (!ec && s.starts_with(real.string() + "/")) return true;
    }
    return false;
  }
  std::string path_;
};

// The sandboxes that work here, each said in the log; "none" alone when neither does.
inline std::vector<SandboxKind> Sandboxes() {
  std::vector<SandboxKind> kinds;
  if (BubblewrapWorks()) kinds.push_back(SandboxKind::kBubblewrap);
  if (LandlockAbi() > 0) kinds.push_back(SandboxKind::kLandlock);
  if (kinds.empty()) kinds.push_back(SandboxKind::kNone);
  std::cout << "[sandbox] uid " << ::geteuid() << ", found:";
  for (SandboxKind k : kinds) std::cout << " " << SandboxName(k);
  std::cout << " (Landlock ABI " << LandlockAbi() << ", seccomp " << (SeccompWorks() ? "yes" : "no") << ")\n";
  return kinds;
}

// What the shell prints when the sandbox refuses a write.
inline std::string DenialText(SandboxKind kind) {
  return kind == SandboxKind::kBubblewrap ? "Read-only file system" : "Permission denied";
}

// The unprivileged user the tests run as besides root (the one the SSH tests use), made when
// the machine lacks it.
inline constexpr const char* kTestUser = "quillotest";

// Run by root: the current test again, as the test user, in that user's home; its result is
// this test's. Does nothing when not root (the run as the test user itself, or an
// unprivileged suite).
inline void AlsoAsTestUser() {
  namespace qb = quillo::base;
  if (::geteuid() != 0 || ::testing::Test::HasFailure()) return;
  {
    // As the server scripts make it, under the same lock.
    int lock = ::open("/tmp/.quillo-test-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    if (::getpwnam(kTestUser) == nullptr) {
      qb::SpawnOptions add;
      add.argv = {"useradd", "-m", "-s", "/bin/bash", kTestUser};
      auto r = qb::RunProcess(qb::Context::Background().WithTimeout(std::chrono::seconds(30)), add);
      ASSERT_TRUE(r && r->exit.code == 0) << "useradd " << kTestUser;
    }
    if (lock >= 0) ::close(lock);
  }
  const passwd* pw = ::getpwnam(kTestUser);
  ASSERT_NE(pw, nullptr);
  std::error_code ec;
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::vector<std::string> argv = {"runuser", "-u", kTestUser, "--", "env", std::string("HOME=") + pw->pw_dir,
                                   std::string("USER=") + kTestUser};
  for (const char* name : {"PATH", "DOCKER_HOST", "CI", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) argv.push_back(std::string(name) + "=" + v);
  }
  argv.push_back(exe);
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  qb::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.dir = pw->pw_dir;
  spawn.merge_stderr = true;
  auto r = qb::RunProcess(qb::Context::Background().WithTimeout(std::chrono::seconds(600)), spawn);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit.code, 0) << "as " << kTestUser << ":\n" << r->out;
  if (r->out.find("[  SKIPPED ]") != std::string::npos) std::cout << "as " << kTestUser << ": skipped\n" << r->out;
}

}  // namespace harness::tools::testing
