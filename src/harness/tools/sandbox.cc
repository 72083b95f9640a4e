#include "harness/tools/sandbox.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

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
  std::vector<std::string> writable = c.own;
  for (const char* t : kTempFolders) writable.emplace_back(t);
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && tmp[0] == '/') writable.emplace_back(tmp);
  for (const auto& dir : writable) {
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

}  // namespace harness::tools
