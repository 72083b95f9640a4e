/*
 * Works out where paths really lead and opens regular files without following links. RealPath
 * resolves a path even when its last parts do not exist yet; PathWithin compares text alone, so it
 * needs paths already resolved. A name can change between such a test and the open, which is why
 * both RegularFile factories have the kernel refuse links during the open itself and then check
 * the type on the descriptor.
 */
#include "harness/tools/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "base/format.h"

namespace harness::tools {

namespace qb = quillo::base;

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::optional<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return JoinPath(buf, path);
}

// realpath needs every part of the path to exist, so a file yet to be created gives nullopt.
std::optional<std::string> EvalSymlinks(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

namespace {

// The target of a link that does not resolve (dangling), made absolute; nullopt otherwise.
std::optional<std::string> DanglingTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  std::string target(buf, static_cast<std::size_t>(n));
  if (target.front() == '/') return CleanPath(target);
  std::size_t slash = path.find_last_of('/');
  return JoinPath(slash == std::string::npos ? "." : path.substr(0, slash), target);
}

// Walks up until a parent resolves, collecting the missing parts in rest. For "/w/new/f" with "/w"
// linked to "/data/w", the first round leaves "f", the second "new/f", and the result is
// "/data/w/new/f". The depth limit of 40 ends chains of links that point in a circle.
std::string RealPathDepth(const std::string& path, int depth) {
  if (auto r = EvalSymlinks(path)) return *r;
  // A dangling link is judged by where it points: writing through it creates the target.
  if (depth < 40) {
    if (auto target = DanglingTarget(path)) return RealPathDepth(*target, depth + 1);
  }
  std::string parent = path;
  std::string rest;
  while (true) {
    std::size_t slash = parent.find_last_of('/');
    std::string base = slash == std::string::npos ? parent : parent.substr(slash + 1);
    std::string up = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    rest = rest.empty() ? base : base + "/" + rest;
    if (auto r = EvalSymlinks(up)) return JoinPath(*r, rest);
    if (depth < 40) {
      if (auto target = DanglingTarget(up)) return RealPathDepth(JoinPath(*target, rest), depth + 1);
    }
    if (up == parent || up == "/" || up == ".") return path;
    parent = up;
  }
}

}  // namespace

std::string RealPath(const std::string& path) { return RealPathDepth(path, 0); }

// The slash after dir is required, so "/w/ab" is not within "/w/a". The root needs its own case
// because it already ends in that slash.
bool PathWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}


std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  std::string msg = std::strerror(err);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return std::string(op) + " " + std::string(path) + ": " + msg;
}

// O_NOFOLLOW would guard only the last part of the path, while openat2 refuses a link in every
// part. The kernel rejects a mode without O_CREAT, hence the zero.
int OpenNoLinks(const std::string& path, int flags, unsigned mode) {
  open_how how{.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC | O_NOCTTY,
               .mode = (flags & O_CREAT) != 0 ? mode : 0,
               .resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS};
  return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

std::string LinkedText(std::string_view shown) {
  return qb::Quote(shown) + " became a symbolic link (or one appeared on its way) after it was checked; not opened";
}

qb::Result<RegularFile> RegularFile::OpenNoLinks(const std::string& path, std::string_view shown) {
  // O_NONBLOCK keeps the open of a named pipe from hanging until a writer comes; FromFd then turns
  // it away.
  int fd = harness::tools::OpenNoLinks(path, O_RDONLY | O_NONBLOCK);
  if (fd < 0 && errno == ELOOP) return qb::Fail(LinkedText(shown));
  if (fd < 0) return qb::Fail(ErrnoText("open", path, errno));
  return FromFd(fd, path, shown);
}

// Links on the way to dir are followed, those in rel are not, and rel cannot climb out of dir. A
// missing dir or file carries kFileNotFound, which Load in the memory tool reads as an empty list.
qb::Result<RegularFile> RegularFile::OpenBeneath(const std::string& dir, const std::string& rel) {
  std::string path = dir + "/" + rel;
  int dfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 && errno == ENOENT) return qb::Fail(qb::Error::Wrapping(ErrnoText("open", path, ENOENT), qb::kFileNotFound));
  if (dfd < 0) return qb::Fail(ErrnoText("open", path, errno));
  open_how how{.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
               .mode = 0,
               .resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS};
  int fd = static_cast<int>(::syscall(SYS_openat2, dfd, rel.c_str(), &how, sizeof how));
  // Saved at once because close may change errno.
  int err = errno;
  ::close(dfd);
  if (fd < 0) {
    if (err == ELOOP) return qb::Fail(qb::Quote(path) + " is a symbolic link or lies behind one; refusing to follow it");
    if (err == ENOENT) return qb::Fail(qb::Error::Wrapping(ErrnoText("open", path, err), qb::kFileNotFound));
    return qb::Fail(ErrnoText("open", path, err));
  }
  return FromFd(fd, path, path);
}

// Takes over fd: it is closed on failure and owned by the result otherwise.
qb::Result<RegularFile> RegularFile::FromFd(int fd, const std::string& path, std::string_view shown) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return qb::Fail(ErrnoText("stat", path, err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return qb::Fail(qb::Quote(shown) + " is not a regular file");
  }
  return RegularFile(fd, static_cast<std::int64_t>(st.st_size), path);
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The size at open is only a first guess, since the file may grow. For 100 bytes the buffer holds
// 101, so the spare byte lets the next read report the end without resizing. Growth stops one byte
// past the limit, enough to prove the file too long. Reading moves the descriptor's offset, so a
// second call starts where the first ended.
qb::Result<std::string> RegularFile::ReadAll(std::size_t max_bytes) const {
  if (static_cast<std::uint64_t>(size_) > max_bytes) {
    return qb::Fail(path_ + " is larger than the " + std::to_string(max_bytes) + "-byte limit");
  }
  std::string out;
  out.resize(std::min<std::size_t>(static_cast<std::size_t>(size_), max_bytes) + 1);
  std::size_t len = 0;
  while (true) {
    if (len == out.size()) {
      if (out.size() > max_bytes) break;
      out.resize(std::min(out.size() * 2, max_bytes + 1));
    }
    ssize_t n = ::read(fd_, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return qb::Fail(ErrnoText("read", path_, errno));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  if (len > max_bytes) return qb::Fail(path_ + " grew past " + std::to_string(max_bytes) + " bytes while reading");
  out.resize(len);
  return out;
}

}  // namespace harness::tools
