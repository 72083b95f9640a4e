// Pseudo-terminals: a child on a new pty via forkpty.
//
// The master is close-on-exec; the child gets a reset signal mask and default dispositions,
// its own session, and the pty as its controlling terminal. The child is reaped by
// waitpid(pid) only, never by waiting for any child.
//
// Thread safety: Read and Write may run on two threads at once; Close must not race with
// them (the owner stops its reader first, so no call can reach a reused descriptor).
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace quillo::base {

struct PtyOptions {
  std::vector<std::string> argv;  // argv[0] is the program path; may be a login name via arg0
  std::string arg0;               // when not empty, passed as argv[0] (e.g. "-bash")
  std::vector<std::string> env;   // full environment, "K=V"
  std::string dir;
  int cols = 80;
  int rows = 24;
};

class Pty {
 public:
  static Result<std::unique_ptr<Pty>> Start(const PtyOptions& opts);
  ~Pty();

  pid_t pid() const;
  int master_fd() const;
  // Reads up to n bytes; 0 at end (EIO after the child side closed counts as end).
  Result<std::size_t> Read(char* buf, std::size_t n);
  Status Write(std::string_view data);  // writes all
  Status Resize(int cols, int rows);    // TIOCSWINSZ; ignores non-positive sizes
  Status Signal(int sig);               // to the child's process group
  ExitInfo Wait();                      // reaps the child
  std::optional<ExitInfo> TryWait();
  void Close();                         // closes the master

 private:
  Pty() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillo::base
