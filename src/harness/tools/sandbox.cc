#include "harness/tools/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <optional>
#include <tuple>

#include "base/process.h"
#include "harness/tools/paths.h"

// Added in ABI 3; older headers lack it.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

// Added in ABI 6.
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif

namespace harness::tools {

namespace qb = quillo::base;

namespace {

// The ruleset attribute as ABI 6 knows it; older headers stop after the first field.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

// A folder on the way to a protected one is allowed entry by entry; past this many entries
// the command is refused rather than left a way around.
constexpr std::size_t kMaxSplitEntries = 4096;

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

// The own folders with links resolved (those Landlock splits; temporary ones it cannot).
std::vector<std::string> RealOwn(const ShellConfinement& c) {
  std::vector<std::string> real;
  for (const auto& w : c.own) {
    if (auto r = EvalSymlinks(w)) real.push_back(*r);
  }
  return real;
}

// The protected folders with links resolved whose innermost enclosing folder among
// `roots` is `root` (strictly inside it).
std::vector<std::string> ProtectedBelow(const ShellConfinement& c, const std::vector<std::string>& roots,
                                        const std::string& root) {
  std::vector<std::string> below;
  for (const auto& p : c.protect) {
    std::string real = RealPath(p);
    const std::string* inner = nullptr;
    for (const auto& r : roots) {
      if (real != r && PathWithin(real, r) && (inner == nullptr || r.size() > inner->size())) inner = &r;
    }
    if (inner != nullptr && *inner == root && std::find(below.begin(), below.end(), real) == below.end()) {
      below.push_back(real);
    }
  }
  return below;
}

// Whether `path` lies in a temporary folder (which Landlock allows whole).
bool InTemporary(const std::string& path) {
  for (const auto& t : RealWritable(ShellConfinement{})) {
    if (PathWithin(path, t)) return true;
  }
  return false;
}

// One entry of a folder on the way to a protected folder.
struct SplitEntry {
  std::string path;
  enum Kind { kFree, kProtected, kOnTheWay } kind;
};

// The entries of `dir` (no links, no special files) and what each is to the protected set.
qb::Result<std::vector<SplitEntry>> SplitEntries(const std::string& dir, const std::vector<std::string>& protect) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return qb::Fail("sandbox: " + ErrnoText("open", dir, errno));
  std::vector<SplitEntry> out;
  std::size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (++seen > kMaxSplitEntries) {
      ::closedir(d);
      return qb::Fail("sandbox: " + dir + " holds more than " + std::to_string(kMaxSplitEntries) +
                      " entries; cannot keep the program's folders in it out of bash's reach");
    }
    std::string path = dir + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) continue;
    SplitEntry::Kind kind = SplitEntry::kFree;
    for (const auto& p : protect) {
      if (p == path) kind = SplitEntry::kProtected;
      else if (kind == SplitEntry::kFree && PathWithin(p, path)) kind = SplitEntry::kOnTheWay;
    }
    out.push_back({std::move(path), kind});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const SplitEntry& a, const SplitEntry& b) { return a.path < b.path; });
  return out;
}

// Walks the folders from `dir` down to each protected folder below it: `free` gets every
// entry beside the way, `way` each folder on it (`dir` first).
qb::Status WalkSplit(const std::string& dir, const std::vector<std::string>& protect,
                     const std::function<void(const std::string&)>& free,
                     const std::function<void(const std::string&)>& way, int depth = 0) {
  way(dir);
  if (depth > 64) return qb::Fail("sandbox: " + dir + " lies too deep");
  qb::Result<std::vector<SplitEntry>> entries = SplitEntries(dir, protect);
  if (!entries) return qb::Fail(entries.error());
  for (const SplitEntry& e : *entries) {
    if (e.kind == SplitEntry::kFree) free(e.path);
    if (e.kind == SplitEntry::kOnTheWay) {
      if (auto st = WalkSplit(e.path, protect, free, way, depth + 1); !st) return st;
    }
  }
  return qb::Ok();
}

// The own folders that hold a protected folder Landlock can keep (one outside the
// temporary folders), each with those folders: their entries are allowed one by one.
std::vector<std::pair<std::string, std::vector<std::string>>> SplitRoots(const ShellConfinement& c) {
  std::vector<std::string> own = RealOwn(c);
  std::vector<std::pair<std::string, std::vector<std::string>>> roots;
  for (const auto& w : own) {
    if (InTemporary(w)) continue;
    if (std::any_of(roots.begin(), roots.end(), [&](const auto& r) { return r.first == w; })) continue;
    std::vector<std::string> below = ProtectedBelow(c, own, w);
    if (!below.empty()) roots.emplace_back(w, std::move(below));
  }
  return roots;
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

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#else
#error "the socket filter knows x86-64 and AArch64 only"
#endif

// socket(AF_UNIX, …) and socketpair(AF_UNIX, …) of anything but streams and sequenced packets
// (a datagram pair could still be pointed anywhere) fail with EACCES, which reads as a
// sandbox denial; io_uring (which makes sockets past the filter) reads as absent, and so does
// every call of another ABI (32-bit programs, x32), whose socket calls go by other numbers:
// those programs cannot run confined.
constexpr std::uint32_t kDeny = SECCOMP_RET_ERRNO | EACCES;
constexpr std::uint32_t kAbsent = SECCOMP_RET_ERRNO | ENOSYS;
constexpr std::uint32_t kArg0 = offsetof(seccomp_data, args[0]);  // the low half: little-endian
constexpr std::uint32_t kArg1 = offsetof(seccomp_data, args[1]);
#define STMT(code, k) BPF_STMT(static_cast<std::uint16_t>(code), k)
#define JUMP(code, k, t, f) BPF_JUMP(static_cast<std::uint16_t>(code), k, t, f)
const sock_filter kSocketFilter[] = {
    /* 0 */ STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    /* 1 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, kNativeArch, 0, 16),
    /* 2 */ STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    /* 3 */ JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 14, 0),
    /* 4 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 13, 0),
    /* 5 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 2, 0),
    /* 6 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socketpair, 3, 0),
    /* 7 */ STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 8: socket */ STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
    /* 9 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 7, 6),
    /* 10: socketpair */ STMT(BPF_LD | BPF_W | BPF_ABS, kArg0),
    /* 11 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_UNIX, 0, 4),
    /* 12 */ STMT(BPF_LD | BPF_W | BPF_ABS, kArg1),
    /* 13 */ STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),
    /* 14 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_STREAM, 1, 0),
    /* 15 */ JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOCK_SEQPACKET, 0, 1),
    /* 16 */ STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    /* 17 */ STMT(BPF_RET | BPF_K, kDeny),
    /* 18 */ STMT(BPF_RET | BPF_K, kAbsent),
};
#undef STMT
#undef JUMP

}  // namespace

const sock_fprog* SocketFilter() {
  static const sock_fprog prog{.len = static_cast<unsigned short>(std::size(kSocketFilter)),
                               .filter = const_cast<sock_filter*>(kSocketFilter)};
  return &prog;
}

bool SeccompWorks() {
  // A null program is refused with EFAULT where filters exist, with EINVAL where they do not.
  static const bool works = ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, nullptr) != 0 && errno == EFAULT;
  return works;
}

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
  RulesetAttr attr{.handled_access_fs = handled,
                   .handled_access_net = 0,
                   .scoped = abi >= 6 ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET : 0};
  std::size_t size = abi >= 6 ? sizeof attr : sizeof attr.handled_access_fs;
  int fd = static_cast<int>(::syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
  if (fd < 0) return qb::Fail(ErrnoText("landlock ruleset", "", errno));
  ShellRuleset rs(fd);

  std::uint64_t full = write | kReadRights;
  auto split = c.write_limit ? SplitRoots(c) : decltype(SplitRoots(c)){};
  for (const auto& dir : WritableFolders(c)) {
    std::optional<std::string> real = EvalSymlinks(dir);
    if (real && std::any_of(split.begin(), split.end(), [&](const auto& r) { return r.first == *real; })) continue;
    if (auto st = AddRule(fd, dir, full, handled); !st) return qb::Fail(st.error());
  }
  // A folder holding a protected one: readable, its other entries writable one by one.
  qb::Status added = qb::Ok();
  for (const auto& [root, protect] : split) {
    auto st = WalkSplit(
        root, protect,
        [&](const std::string& p) {
          if (added) added = AddRule(fd, p, full, handled);
        },
        [&](const std::string& p) {
          if (added && c.read_limit) added = AddRule(fd, p, kReadRights, handled);
        });
    if (!st) return qb::Fail(st.error());
    if (!added) return qb::Fail(added.error());
  }
  for (const char* dev : kDevices) {
    if (auto st = AddRule(fd, dev, kDeviceRights, handled); !st) return qb::Fail(st.error());
  }
  if (c.read_limit) {
    for (const char* dir : kSystemFolders) {
      if (auto st = AddRule(fd, dir, kReadRights, handled); !st) return qb::Fail(st.error());
    }
    for (const auto& dir : c.readable) {
      if (auto st = AddRule(fd, dir, kReadRights, handled); !st) return qb::Fail(st.error());
    }
  }
  return rs;
}

ShellRuleset::~ShellRuleset() {
  if (fd_ >= 0) ::close(fd_);
}

std::string ConfinementNote(SandboxKind kind, const ShellConfinement& c) {
  std::string note;
  auto list = [](const std::vector<std::string>& paths) {
    std::string out;
    for (std::size_t i = 0; i < paths.size(); ++i) out += (i == 0 ? " " : ", ") + paths[i];
    return out;
  };
  if (kind == SandboxKind::kLandlock && c.write_limit) {
    std::vector<std::string> open;
    for (const auto& k : KeptInsideWritable(c)) {
      bool split = !InTemporary(k) && std::any_of(c.protect.begin(), c.protect.end(),
                                                  [&](const std::string& p) { return RealPath(p) == k; });
      if (!split) open.push_back(k);
    }
    for (const auto& p : c.protect) {
      std::string real = RealPath(p);
      if (InTemporary(real) && std::find(open.begin(), open.end(), real) == open.end()) open.push_back(real);
    }
    if (!open.empty()) {
      note += "[sandbox: Landlock confines bash's writes to the workspace and the temporary folders but cannot keep "
              "it from writing these folders inside them:" +
              list(open) + "]";
    }
    std::vector<std::string> way;
    for (const auto& [root, protect] : SplitRoots(c)) {
      (void)WalkSplit(
          root, protect, [](const std::string&) {}, [&](const std::string& p) { way.push_back(p); });
    }
    if (!way.empty()) {
      if (!note.empty()) note += "\n";
      note += "[sandbox: to keep this program's own folders read-only, Landlock allows the entries of these folders "
              "one by one, so bash cannot make, rename or remove entries directly in them:" +
              list(way) + "]";
    }
  }
  if (kind != SandboxKind::kNone && !SeccompWorks()) {
    if (!note.empty()) note += "\n";
    note += "[sandbox: this kernel cannot keep bash from the Unix sockets of the user's services (the session bus, the "
            "systemd user manager, Docker), which may act outside the sandbox for it";
    note += kind == SandboxKind::kLandlock && LandlockAbi() >= 6 ? "; only abstract sockets are closed]" : "]";
  }
  return note;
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

qb::Result<std::vector<std::string>> BubblewrapArgv(const ShellConfinement& c, const std::string& dir,
                                                    const std::vector<std::string>& argv) {
  // No capabilities: root inside could otherwise mount the read-only folders writable again.
  // A process namespace and a /proc of its own: bubblewrap's own process outside, or any
  // other, would otherwise lend its root, folder and descriptors through /proc. The process
  // group stays ours, so a signal to it reaches everything the command started.
  std::vector<std::string> a = {"bwrap", "--die-with-parent", "--cap-drop", "ALL", "--unshare-pid"};
  const char* system_bind = c.write_limit ? "--ro-bind" : "--bind";
  if (!c.read_limit) {
    a.insert(a.end(), {system_bind, "/", "/"});
  } else {
    for (const char* path : kSystemFolders) {
      std::string_view p = path;
      if (p == "/dev" || p == "/proc") continue;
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
    for (const auto& r : c.readable) {
      if (auto real = EvalSymlinks(r)) a.insert(a.end(), {"--ro-bind", *real, *real});
    }
  }
  a.insert(a.end(), {"--dev", "/dev", "--proc", "/proc"});

  // Parents before their children, so that the deepest mount decides; a kept folder after a
  // writable one of the same path.
  struct Mount {
    std::string path;
    bool writable;
  };
  std::vector<Mount> mounts;
  std::vector<std::string> writable = RealWritable(c);
  for (const auto& w : writable) mounts.push_back({w, true});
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
  // A protected folder inside a writable one: read-only, and so is every folder on its way
  // (a mount cannot be renamed, but a folder above it could), each entry beside them
  // writable again.
  if (c.write_limit) {
    std::vector<std::string> protect;
    for (const auto& w : writable) {
      std::vector<std::string> below = ProtectedBelow(c, writable, w);
      if (below.empty()) continue;
      protect.insert(protect.end(), below.begin(), below.end());
      // W itself stays writable: only the first folder on each way is walked.
      std::vector<std::string> firsts;
      for (const auto& p : below) {
        std::size_t end = p.find('/', w.size() + 1);
        std::string first = end == std::string::npos ? p : p.substr(0, end);
        if (first == p || std::find(firsts.begin(), firsts.end(), first) != firsts.end()) continue;
        firsts.push_back(first);
        auto st = WalkSplit(
            first, below, [&](const std::string& q) { a.insert(a.end(), {"--bind", q, q}); },
            [&](const std::string& q) { a.insert(a.end(), {"--ro-bind", q, q}); });
        if (!st) return qb::Fail(st.error());
      }
    }
    for (const auto& p : protect) a.insert(a.end(), {"--ro-bind", p, p});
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
    qb::Result<std::vector<std::string>> argv = BubblewrapArgv({}, "/", {"true"});
    if (!argv) return false;
    qb::SpawnOptions spawn;
    spawn.argv = *argv;
    // As commands will run: under the socket filter where there is one.
    if (SeccompWorks()) spawn.seccomp_filter = SocketFilter();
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
