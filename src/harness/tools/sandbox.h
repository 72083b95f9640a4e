// The kernel confinement of the shell tool's commands: bubblewrap or Landlock.
//
// Under write-workspace a command's whole process tree may write only below the run's own
// folders (the workspace and the artifacts folder, as given and with links resolved), the
// temporary folders and the few device files a shell needs. Under read-workspace it may read
// only those and the system's own folders (/usr, /etc, /proc and the like).
//
// Bubblewrap runs the command in a mount namespace and a process namespace of its own (with a
// /proc of its own, so no outside process's root, folder or descriptors can be reached),
// without capabilities: the system read-only, the own and temporary folders writable, and
// the kept folders (the workspace's ".yuq") and the protected ones (the program's data, the
// library's home, the artifacts) read-only again where they lie inside those; a protected
// folder deeper down also has the folders on its way read-only, each entry beside them
// writable again, so that no rename on the way can move it. Landlock (applied in the child
// before exec) only allows whole trees: a protected folder inside the workspace is kept by
// allowing the entries on its way one by one (so nothing new can be made directly in those
// folders), while the kept folders and protected ones inside a temporary folder stay
// writable; the note says which. Both add a seccomp filter that refuses Unix sockets
// (socketpair of streams excepted) and io_uring, so no service on this machine (the session
// bus, the systemd user manager, Docker) can be asked to act outside the sandbox; Landlock
// also scopes abstract sockets where its ABI has the flag (6 and later).
// The best one that works here is chosen: bubblewrap, else Landlock, else none.
//
// Thread safety: free functions; a ShellRuleset is owned by one caller.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct sock_fprog;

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
  // Folders never writable, whatever the workspace (both sandboxes; bubblewrap needs them to
  // exist).
  std::vector<std::string> protect;
  // Folders readable under the read limit besides the own ones (never writable).
  std::vector<std::string> readable;
};

// Whether this kernel installs seccomp filters (probed once).
bool SeccompWorks();
// The filter that refuses Unix sockets and io_uring (see above).
const struct sock_fprog* SocketFilter();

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

// What a confinement of this kind does not enforce on this machine, as the tool's answers
// say it ("[sandbox: …]" lines, one per line); empty when everything holds.
std::string ConfinementNote(SandboxKind kind, const ShellConfinement& c);

// The argument list that runs `argv` in the folder `dir` under bubblewrap.
// Fails when a folder on the way to a protected one holds too many entries to allow one by one.
quillo::base::Result<std::vector<std::string>> BubblewrapArgv(const ShellConfinement& c, const std::string& dir,
                                                              const std::vector<std::string>& argv);

}  // namespace harness::tools
