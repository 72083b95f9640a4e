// Path helpers of the tools: lexical cleaning, absolute forms, link resolution of paths
// that may not exist yet, and opening regular files without blocking.
//
// Thread safety: free functions (AbsPath reads the current folder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/clean_path.h"
#include "base/error.h"
#include "base/files_beneath.h"

namespace harness::tools {

using quillo::base::CleanPath;
// Joins and cleans.
std::string JoinPath(std::string_view a, std::string_view b);
// The absolute cleaned form (relative to the current folder), or nullopt when that fails.
std::optional<std::string> AbsPath(std::string_view path);
// All links resolved; nullopt when the path does not exist or cannot be resolved.
std::optional<std::string> EvalSymlinks(const std::string& path);
// Links resolved on the longest existing parent, the rest appended; the path itself when
// nothing resolves. A dangling link counts as the place it points to.
std::string RealPath(const std::string& path);
// Whether `path` is `dir` or lies below it.
bool PathWithin(std::string_view path, std::string_view dir);


// "OP PATH: cause" with the system's message in lower case ("open /x: no such file or
// directory").
std::string ErrnoText(std::string_view op, std::string_view path, int err);

// open(2) of a path in which no component may be a symbolic link (errno ELOOP when one is):
// the open of a target whose links were resolved when it was checked.
int OpenNoLinks(const std::string& path, int flags, unsigned mode = 0);
// The refusal when that open met a link.
std::string LinkedText(std::string_view shown);

using quillo::base::DirFd;
using quillo::base::OpenDirs;
using quillo::base::OpenDirsBeneath;
using quillo::base::RandomName;
using quillo::base::ReplaceFileAt;
using quillo::base::WriteFileBeneath;

// A regular file opened for reading. Opening never blocks (a FIFO or a device is refused
// after the open, not waited on).
class RegularFile {
 public:
  // `rel` below the folder `dir` with no symbolic link on the way (the folder itself may be
  // reached through one): the program's own files, which nothing may redirect elsewhere. A
  // missing file's error wraps kFileNotFound.
  static quillo::base::Result<RegularFile> OpenBeneath(const std::string& dir, const std::string& rel);
  // `path` with no link in it (see OpenNoLinks). `shown` is the path as the caller's user
  // gave it, for the refusals.
  static quillo::base::Result<RegularFile> OpenNoLinks(const std::string& path, std::string_view shown);
  RegularFile(RegularFile&& o) noexcept : fd_(o.fd_), size_(o.size_), path_(std::move(o.path_)) { o.fd_ = -1; }
  RegularFile& operator=(RegularFile&&) = delete;
  ~RegularFile();

  int fd() const { return fd_; }
  std::int64_t size() const { return size_; }
  // Reads the whole file, refusing more than `max_bytes` (the file may grow meanwhile).
  quillo::base::Result<std::string> ReadAll(std::size_t max_bytes) const;

 private:
  RegularFile(int fd, std::int64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  static quillo::base::Result<RegularFile> FromFd(int fd, const std::string& path, std::string_view shown);
  int fd_;
  std::int64_t size_;
  std::string path_;
};

}  // namespace harness::tools
