// The kernel confinement of the shell tool's commands: bubblewrap or Landlock.
//
// Under write-workspace a command's whole process tree may write only below the run's own
// folders (the workspace and the artifacts folder, as given and with links resolved), the
// temporary folders and the few device files a shell needs. Under read-workspace it may read
// only those and the system's own folders (/usr, /etc, /proc and the like).
//
// Bubblewrap runs the command in a mount namespace of its own, without capabilities: the
// system read-only, the own and temporary folders writable, and the kept folders (the
// workspace's ".yuq", the user's data folder) read-only again where they lie inside those.
// Landlock (applied in the child before exec) only allows whole trees, so under it the kept
// folders inside the workspace stay writable.
// The best one that works here is chosen: bubblewrap, else Landlock, else none.
//
// Thread safety: free functions; a ShellRuleset is owned by one caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harness::tools {

enum class SandboxKind { kNone, kLandlock, kBubblewrap };

// The Landlock ABI version the kernel offers; 0 when it offers none.
int LandlockAbi();
// Whether bubblewrap is installed and can make its namespaces here (probed once).
bool BubblewrapWorks();
// Bubblewrap where it works, else Landlock where the kernel has it, else none.
SandboxKind BestSandbox();
std::string_view SandboxName(SandboxKind kind);

struct ShellConfinement {
  bool write_limit = true;
  bool read_limit = false;
  // The run's own folders, each with its whole tree: readable and writable, like the
  // temporary folders.
  std::vector<std::string> own;
  // Folders kept read-only even inside a writable one (bubblewrap only, which needs them to
  // exist).
  std::vector<std::string> kept;
};

// An owned Landlock ruleset descriptor for SpawnOptions::landlock_ruleset.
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

// The kept folders that lie inside a writable one: those only bubblewrap keeps read-only.
std::vector<std::string> KeptInsideWritable(const ShellConfinement& c);

// The argument list that runs `argv` in the folder `dir` under bubblewrap.
std::vector<std::string> BubblewrapArgv(const ShellConfinement& c, const std::string& dir,
                                        const std::vector<std::string>& argv);

}  // namespace harness::tools
