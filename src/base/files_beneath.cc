/*
 * Creates folders and writes files by descriptor rather than by full path, so that a path
 * component swapped in the meantime is not resolved again. A relative path is walked one component
 * at a time, each opened from its parent's descriptor, and the last descriptor is handed to the
 * file step. That step writes and syncs a randomly named temporary in the target folder, then
 * gives it its final name by rename (replace) or hard link (create). Failures come back as error
 * results carrying the system's error text.
 */
#include "base/files_beneath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"

namespace quillo::base {

namespace {

// The inner call must stay qualified: inside this unnamed namespace the plain name finds this
// three-argument function and hides the one that takes just an error number.
std::string ErrnoText(std::string_view op, std::string_view path, int err) {
  return std::string(op) + " " + std::string(path) + ": " + quillo::base::ErrnoText(err);
}

// A new file of a name nobody can guess in `dir`, holding `data` with `mode`, synced.
Result<std::string> WriteTemporaryAt(int dir, const std::string& stem, std::string_view data, unsigned mode,
                                     std::string_view shown) {
  // The temporary sits in the target folder itself, which keeps the later rename or link within
  // one file system.
  std::string tmp = "." + stem + ".tmp-" + RandomName();
  int fd = ::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(ErrnoText("create temporary file for", shown, errno));
  // The error number is passed by value, so it is read before close and unlinkat can overwrite
  // errno.
  auto fail = [&](std::string_view step, int err) {
    ::close(fd);
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(ErrnoText(step, shown, err));
  };
  // A write may take fewer bytes than offered: if 4 of 10 are accepted, the next round offers the
  // remaining 6. Empty data skips the loop and leaves an empty file.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write", errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // openat applies the umask to the mode (0666 under umask 022 gives 0644); fchmod sets the exact
  // bits.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  // The content must reach the disk before the caller names the file, or a crash could leave the
  // final name on incomplete data.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // This path does not use the lambda above, which would close the descriptor a second time and
  // could hit one another thread has just been given.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp.c_str(), 0);
    return Fail(ErrnoText("close", shown, err));
  }
  return tmp;
}

}  // namespace

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  // Without this check a self-move would close the descriptor and leave the object at -1.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Each byte gives two digits, high half first: 0xA7 becomes "a7", so 8 bytes make 16 characters.
std::string RandomName() {
  std::string bytes = RandomBytes(8);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Result<DirFd> OpenDirsBeneath(int root, std::string_view rel, unsigned mode, std::string_view shown) {
  // Works on a duplicate, so the caller keeps ownership of `root` and an empty `rel` still returns
  // a descriptor the result can own.
  DirFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  if (cur.get() < 0) return Fail(ErrnoText("open", shown, errno));
  std::string_view rest = rel;
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string part(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    // Skipping empty parts makes "/a//b/" walk just "a" and "b"; a leading slash does not restart
    // at the system root.
    if (part.empty() || part == ".") continue;
    // Refusing links does not stop "..", which is a real directory entry, so it is rejected by
    // name. Folders made for earlier parts stay.
    if (part == "..") return Fail(Quote(shown) + " climbs out of its folder; not opened");
    // Creating first and accepting EEXIST avoids a gap between a check and the mkdir. A folder
    // that was already there keeps its mode; a plain file of that name is caught by O_DIRECTORY
    // below.
    if (::mkdirat(cur.get(), part.c_str(), mode) == 0) {
      (void)::fchmodat(cur.get(), part.c_str(), mode, 0);  // the umask may have narrowed it
    } else if (errno != EEXIST) {
      return Fail(ErrnoText("mkdir", shown, errno));
    }
    // O_NOFOLLOW guards just the last component of a path, which is why each call gets a single
    // component.
    int next = ::openat(cur.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // Which of the two codes a link produces depends on the system, so the entry itself is
      // examined before the error blames a link.
      if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st;
        if (::fstatat(cur.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          return Fail(Quote(shown) + " has a symbolic link on its way (" + part + "); not followed");
        }
      }
      return Fail(ErrnoText("open", shown, errno));
    }
    // The move assignment closes the parent, which is no longer needed once the child is open; one
    // descriptor is held between rounds.
    cur = DirFd(next);
  }
  return cur;
}

Result<DirFd> OpenDirs(const std::string& root, std::string_view rel, unsigned mode) {
  DirFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return Fail(ErrnoText("open", root, errno));
  return OpenDirsBeneath(top.get(), rel, mode, rel.empty() ? root : root + "/" + std::string(rel));
}

Status ReplaceFileAt(int dir, const std::string& name, std::string_view data, unsigned mode,
                     std::string_view shown) {
  Result<std::string> tmp = WriteTemporaryAt(dir, name, data, mode, shown);
  if (!tmp) return Fail(tmp.error());
  // The rename swaps the name in one step: a reader opening it gets the old file or the complete
  // new one. The folder sync afterwards is best effort, and its result does not affect the
  // outcome.
  if (::renameat(dir, tmp->c_str(), dir, name.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dir, tmp->c_str(), 0);
    return Fail(ErrnoText("rename", shown, err));
  }
  (void)::fsync(dir);
  return Ok();
}

Result<std::string> CreateFileAt(int dir, const std::function<std::string(int attempt)>& name,
                                 std::string_view data, unsigned mode, std::string_view shown) {
  // The data is written once, before the search for a free name; a taken name costs one more
  // linkat, not another write. After name(0), the loop asks for name(1), name(2) and so on.
  const std::string first = name(0);
  Result<std::string> tmp = WriteTemporaryAt(dir, first, data, mode, shown);
  if (!tmp) return Fail(tmp.error());
  // linkat never replaces and never follows a link at the new name.
  std::string chosen = first;
  for (int attempt = 1; !chosen.empty(); chosen = name(attempt++)) {
    if (::linkat(dir, tmp->c_str(), dir, chosen.c_str(), 0) == 0) {
      ::unlinkat(dir, tmp->c_str(), 0);
      (void)::fsync(dir);
      return chosen;
    }
    // Just a taken name is worth another try; other errors would meet the next name as well.
    if (errno != EEXIST) break;
  }
  // An empty name means the candidates ran out, reported as "exists" because calling name() may
  // have changed errno. Otherwise errno is still linkat's, saved before unlinkat runs.
  const int err = chosen.empty() ? EEXIST : errno;
  ::unlinkat(dir, tmp->c_str(), 0);
  return Fail(ErrnoText("create", shown, err));
}

Status WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view data, unsigned mode,
                            unsigned dir_mode) {
  // "a/b/c.txt" splits into folder "a/b" and name "c.txt"; a bare "c.txt" gives an empty folder,
  // for which the walk returns the root itself.
  std::size_t slash = rel.find_last_of('/');
  std::string folder = slash == std::string::npos ? "" : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  std::string shown = root + "/" + rel;
  // The root is the caller's own folder (the workspace, the library's home): a first save
  // makes it the ordinary way.
  if (!PathExists(root)) {
    if (auto st = MakeDirs(root, dir_mode); !st) return Fail(st.error());
  }
  DirFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top.get() < 0) return Fail(ErrnoText("open", root, errno));
  Result<DirFd> dir = OpenDirsBeneath(top.get(), folder, dir_mode, shown);
  if (!dir) return Fail(dir.error());
  return ReplaceFileAt(dir->get(), name, data, mode, shown);
}

}  // namespace quillo::base
