// Internal to src/base: one spawned child, reaped by waitpid(pid) only.
//
// Shared by Process and Pty. Signals go to the child's process group and are refused once the
// child has been reaped, so a reused pid can never be hit. Waiting blocks on a pidfd without
// reaping, then reaps under the lock, so Signal never races the reap.
//
// Thread safety: every method may be called from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "base/process.h"

namespace quillo::base::internal {

class Child {
 public:
  // Takes a child of ours that is not yet reaped; its pid must be its process group id.
  explicit Child(pid_t pid);
  ~Child();  // does not kill or reap; the owner decides
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Readable once the child has exited (a pidfd); -1 if the kernel has none.
  int exit_fd() const { return pidfd_; }

  Status SignalGroup(int sig);
  // Blocks until the child has exited, then reaps it. Idempotent.
  ExitInfo Wait();
  std::optional<ExitInfo> TryWait();
  // True once the child has exited (reaped or not), waiting at most `d`.
  bool WaitExitFor(std::chrono::milliseconds d);
  // SIGINT to the group, SIGKILL after `grace` unless it exited first.
  void Terminate(std::chrono::milliseconds grace);
  // SIGKILL to the group unless already reaped, then reap.
  ExitInfo KillAndWait();

 private:
  bool Exited(int timeout_ms);
  std::optional<ExitInfo> ReapLocked(bool block) REQUIRES(mu_);

  const pid_t pid_;
  int pidfd_ = -1;
  Mutex mu_;
  std::optional<ExitInfo> exit_ GUARDED_BY(mu_);
};

// ExitInfo from a waitpid status.
ExitInfo ExitFromStatus(int status);

// argv/envp form of `items`: pointers into them, ending in nullptr.
std::vector<char*> CStrings(const std::vector<std::string>& items);

}  // namespace quillo::base::internal
