// Files written below a folder that someone else may also write (a sandboxed command, a
// checked-out repository): every folder on the way is opened from its parent's descriptor
// refusing links, and every file is made under a name nobody can guess (O_EXCL, no link
// followed) before it is put in place, so nothing planted there can redirect a write.
//
// Thread safety: free functions; DirFd is a plain value, one owner at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::base {

// An open folder descriptor, closed on destruction. Move-only.
class DirFd {
 public:
  explicit DirFd(int fd = -1) : fd_(fd) {}
  DirFd(DirFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  ~DirFd();
  int get() const { return fd_; }

 private:
  int fd_;
};

// 16 random lower-case hex digits, for names a sandboxed command cannot guess.
std::string RandomName();

// The folder `rel` below the open folder `root`, each missing component made with `mode`
// and every component opened with no link followed: a folder swapped for a link on the way
// fails the call ("... is a symbolic link ...") and nothing is made behind it. `shown` names
// the path in errors.
Result<DirFd> OpenDirsBeneath(int root, std::string_view rel, unsigned mode, std::string_view shown);
// The folder `path` itself (links followed: the caller's own folder), then OpenDirsBeneath.
Result<DirFd> OpenDirs(const std::string& root, std::string_view rel, unsigned mode);
// Replaces `name` in the open folder `dir` whole: a new file of a name nobody can guess
// (O_EXCL, no link followed), written, synced, given `mode`, renamed over `name` (a link
// there is replaced, never followed).
Status ReplaceFileAt(int dir, const std::string& name, std::string_view data, unsigned mode, std::string_view shown);
// Puts `data` in the open folder `dir` under the first of name(0), name(1), ... that does
// not exist yet (an empty name ends the search), never replacing anything there; the
// content is whole before the name appears. Returns the name used.
Result<std::string> CreateFileAt(int dir, const std::function<std::string(int attempt)>& name,
                                 std::string_view data, unsigned mode, std::string_view shown);
// `rel` below the folder `root` (reached through links) replaced whole, its folders made
// with `dir_mode` refusing links (OpenDirsBeneath, ReplaceFileAt).
Status WriteFileBeneath(const std::string& root, const std::string& rel, std::string_view data, unsigned mode,
                        unsigned dir_mode);

}  // namespace quillo::base
