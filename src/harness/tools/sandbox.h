// The kernel confinement of the shell tool's commands (Landlock).
//
// Under write-workspace a command's whole process tree may write only below the workspace
// (as given and with links resolved), the temporary folders, the artifacts folder and the few
// device files a shell needs. Under read-workspace it may read only those and the system's own
// folders (/usr, /etc, /proc and the like). The child enforces the ruleset on itself before exec, so nothing it starts can
// leave it.
//
// Thread safety: free functions; a ShellRuleset is owned by one caller.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace harness::tools {

// The Landlock ABI version the kernel offers; 0 when it offers none.
int LandlockAbi();

struct ShellConfinement {
  bool write_limit = true;
  bool read_limit = false;
  // The run's own folders (the workspace, the artifacts folder), each with its whole tree:
  // readable and writable, like the temporary folders.
  std::vector<std::string> own;
};

// An owned ruleset descriptor for SpawnOptions::landlock_ruleset.
class ShellRuleset {
 public:
  static quillo::base::Result<ShellRuleset> Build(const ShellConfinement& c);
  ShellRuleset(ShellRuleset&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ShellRuleset& operator=(ShellRuleset&&) = delete;
  ~ShellRuleset();
  int fd() const { return fd_; }

 private:
  explicit ShellRuleset(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace harness::tools
