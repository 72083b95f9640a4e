// StagedFile: a new version of a file, written beside it and put in its place by rename.
//
// The temporary file is ".NAME.new-RANDOM" in the target's folder (same file system, so
// the rename is atomic); it is removed when the StagedFile goes unless it was swapped in.
// SwapIn sets the current file aside as NAME.old first and puts it back when the second
// rename fails, so the target's name never ends up empty.
//
// Thread safety: one owner; two swaps of one target race on the renames (callers prevent that).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace harness::selfupdate {

class StagedFile {
 public:
  explicit StagedFile(const std::string& target);
  ~StagedFile();
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;

  // The create error, when the temporary file could not be made.
  quillo::base::Status Opened() const;
  const std::string& path() const { return path_; }
  quillo::base::Status Write(std::string_view data);
  // Flushes and closes; then sets the permission bits.
  quillo::base::Status Finish(unsigned mode);

  // Puts the staged file at the target; the previous file stays as target + ".old" when
  // keep_old, else it is removed after the swap.
  quillo::base::Status SwapIn(bool keep_old);

 private:
  std::string target_;
  std::string path_;
  int fd_ = -1;
  int err_ = 0;
  bool swapped_ = false;
};

}  // namespace harness::selfupdate
