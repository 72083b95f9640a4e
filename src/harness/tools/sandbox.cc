#include "harness/tools/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <tuple>

#include "base/process.h"
#include "harness/tools/paths.h"

// Added in ABI 3; older headers lack it.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;
// The rights a rule on a file (not a folder) may carry.
constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;
constexpr std::uint64_t kDeviceRights = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_READ_FILE |
                                        LANDLOCK_ACCESS_FS_TRUNCATE;

// The write rights this kernel can restrict: renames and links across folders from ABI 2,
// truncation from ABI 3.
std::uint64_t WriteRights(int abi) {
  std::uint64_t r = LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR | LANDLOCK_ACCESS_FS_REMOVE_FILE |
                    LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR | LANDLOCK_ACCESS_FS_MAKE_REG |
                    LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO | LANDLOCK_ACCESS_FS_MAKE_BLOCK |
                    LANDLOCK_ACCESS_FS_MAKE_SYM;
  if (abi >= 2) r |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) r |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return r;
}

// What a shell writes besides files: its terminal and the null devices.
constexpr const char* kDevices[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/random",
                                    "/dev/urandom", "/dev/tty", "/dev/pts", "/dev/ptmx"};
// Readable under the read limit so that programs run; users' files are not among them.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc",
                                          "/opt", "/proc", "/sys", "/dev", "/run", "/var"};
// Written like /tmp.
constexpr const char* kTempFolders[] = {"/tmp", "/var/tmp", "/dev/shm"};

// The own folders, then the temporary ones.
std::vector<std::string> WritableFolders(const ShellConfinement& c) {
  std::vector<std::string> writable = c.own;
  for (const char* t : kTempFolders) writable.emplace_back(t);
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') writable.emplace_back(tmp);
  return writable;
}

// Those that exist, with links resolved.
std::vector<std::string> RealWritable(const ShellConfinement& c) {
  std::vector<std::string> real;
  for (const auto& w : WritableFolders(c)) {
    if (auto r = EvalSymlinks(w)) real.push_back(*r);
  }
  return real;
}

// Allows `rights` below `path`; a path that does not exist is skipped.
qb::Status AddRule(int ruleset, const std::string& path, std::uint64_t rights, std::uint64_t handled) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return qb::Ok();
  struct stat st;
  if (::fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) rights &= kFileRights;
  landlock_path_beneath_attr attr{.allowed_access = rights & handled, .parent_fd = fd};
  long rc = attr.allowed_access == 0 ? 0 : ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &attr, 0U);
  int err = errno;
  ::close(fd);
  if (rc != 0) return qb::Fail(ErrnoText("landlock rule", path, err));
  return qb::Ok();
}

}  // namespace

int LandlockAbi() {
  static const int abi = [] {
    long v = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return v < 0 ? 0 : static_cast<int>(v);
  }();
  return abi;
}

qb::Result<ShellRuleset> ShellRuleset::Build(const ShellConfinement& c) {
  int abi = LandlockAbi();
  if (abi == 0) return qb::Fail("this kernel offers no Landlock sandbox");
  std::uint64_t write = WriteRights(abi);
  std::uint64_t handled = (c.write_limit ? write : 0) | (c.read_limit ? kReadRights : 0);
  if (handled == 0) return qb::Fail("nothing to confine");
  landlock_ruleset_attr attr{.handled_access_fs = handled};
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0U));
  if (fd < 0) return qb::Fail(ErrnoText("landlock ruleset", "", errno));
  ShellRuleset rs(fd);

  std::uint64_t full = write | kReadRights;
  for (const auto& dir : WritableFolders(c)) {
    if (auto st = AddRule(fd, dir, full, handled); !st) return qb::Fail(st.error());
  }
  for (const char* dev : kDevices) {
    if (auto st = AddRule(fd, dev, kDeviceRights, handled); !st) return qb::Fail(st.error());
  }
  if (c.read_limit) {
    for (const char* dir : kSystemFolders) {
      if (auto st = AddRule(fd, dir, kReadRights, handled); !st) return qb::Fail(st.error());
    }
  }
  return rs;
}

ShellRuleset::~ShellRuleset() {
  if (fd_ >= 0) ::close(fd_);
}

std::vector<std::string> KeptInsideWritable(const ShellConfinement& c) {
  std::vector<std::string> writable = RealWritable(c), inside;
  for (const auto& k : c.kept) {
    std::string real = RealPath(k);
    if (std::any_of(writable.begin(), writable.end(), [&](const std::string& w) { return PathWithin(real, w); })) {
      inside.push_back(real);
    }
  }
  return inside;
}

std::vector<std::string> BubblewrapArgv(const ShellConfinement& c, const std::string& dir,
                                        const std::vector<std::string>& argv) {
  // No capabilities: root inside could otherwise mount the read-only folders writable again,
  // or reach other processes' files through /proc. The process group stays ours, so a
  // signal to it reaches everything the command started.
  std::vector<std::string> a = {"bwrap", "--die-with-parent", "--cap-drop", "ALL"};
  const char* system_bind = c.write_limit ? "--ro-bind" : "--bind";
  if (!c.read_limit) {
    a.insert(a.end(), {system_bind, "/", "/"});
  } else {
    for (const char* path : kSystemFolders) {
      std::string_view p = path;
      if (p == "/dev") continue;
      struct stat st;
      if (::lstat(path, &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = ::readlink(path, target, sizeof target - 1);
        if (n > 0) a.insert(a.end(), {"--symlink", std::string(target, static_cast<std::size_t>(n)), path});
      } else if (S_ISDIR(st.st_mode)) {
        a.insert(a.end(), {system_bind, path, path});
      }
    }
  }
  a.insert(a.end(), {"--dev", "/dev"});

  // Parents before their children, so that the deepest mount decides; a kept folder after a
  // writable one of the same path.
  struct Mount {
    std::string path;
    bool writable;
  };
  std::vector<Mount> mounts;
  for (const auto& w : RealWritable(c)) mounts.push_back({w, true});
  for (const auto& k : KeptInsideWritable(c)) mounts.push_back({k, false});
  auto key = [](const Mount& m) {
    return std::tuple(std::count(m.path.begin(), m.path.end(), '/'), !m.writable, std::string_view(m.path));
  };
  std::sort(mounts.begin(), mounts.end(), [&](const Mount& x, const Mount& y) { return key(x) < key(y); });
  for (std::size_t i = 0; i < mounts.size(); ++i) {
    const Mount& m = mounts[i];
    if (i > 0 && mounts[i - 1].path == m.path && mounts[i - 1].writable == m.writable) continue;
    a.insert(a.end(), {m.writable ? "--bind" : "--ro-bind", m.path, m.path});
  }
  // Under the read limit a link on the way to the folder may not exist inside.
  a.insert(a.end(), {"--chdir", c.read_limit ? RealPath(dir) : dir, "--"});
  a.insert(a.end(), argv.begin(), argv.end());
  return a;
}

bool BubblewrapWorks() {
  static const bool works = [] {
    if (!qb::LookPath("bwrap")) return false;
    qb::Context ctx = qb::Context::Background().WithTimeout(std::chrono::seconds(10));
    qb::SpawnOptions spawn;
    spawn.argv = BubblewrapArgv({}, "/", {"true"});
    qb::Result<qb::RunOutput> r = qb::RunProcess(ctx, spawn);
    return r && r->exit.code == 0;
  }();
  return works;
}

SandboxKind BestSandbox() {
  if (BubblewrapWorks()) return SandboxKind::kBubblewrap;
  return LandlockAbi() > 0 ? SandboxKind::kLandlock : SandboxKind::kNone;
}

std::string_view SandboxName(SandboxKind kind) {
  switch (kind) {
    case SandboxKind::kBubblewrap:
      return "bubblewrap";
    case SandboxKind::kLandlock:
      return "Landlock";
    case SandboxKind::kNone:
      break;
  }
  return "none";
}

}  // namespace harness::tools
