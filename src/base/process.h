// Child processes: posix_spawn with close-on-exec pipes, the child in its own process group
// (fork and exec instead when the child must confine itself first).
//
// A Process owns its child until Wait has reaped it. Signals go to the whole group, so
// grandchildren (`sleep 100 &`) are reached too. Terminate sends SIGINT to the group, then
// SIGKILL after the grace. Wait never waits for end-of-file on the pipes once the child has
// exited and the drain grace has passed: a grandchild may keep them open.
//
// Thread safety: one owner; Signal/Terminate may be called from another thread while a
// reader is blocked in the line/readers.
#pragma once

#include <sys/types.h>

struct sock_fprog;

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/lines.h"

namespace quillo::base {

struct SpawnOptions {
  std::vector<std::string> argv;         // argv[0] is looked up on PATH when it has no '/'
  std::optional<std::vector<std::string>> env;  // "K=V" entries; nullopt inherits ours
  std::string dir;                       // working folder; empty keeps ours
  bool merge_stderr = false;             // standard error into the standard-output pipe
  bool stdin_pipe = false;               // else standard input is /dev/null
  // A Landlock ruleset (from landlock_create_ruleset) that the child enforces on itself,
  // with no_new_privs, before exec; -1 for none. A failure to enforce it fails the spawn.
  int landlock_ruleset = -1;
  // A seccomp filter program (struct sock_fprog) the child installs, with no_new_privs, after
  // the ruleset and before exec; nullptr for none. It must outlive the spawn.
  const struct sock_fprog* seccomp_filter = nullptr;
};

struct ExitInfo {
  int code = -1;        // exit status, or -1 when killed by a signal
  int signal = 0;       // the signal that ended it, or 0
  std::string Text() const;  // "exit status 3" / "signal: killed"
};

class Process {
 public:
  static Result<std::unique_ptr<Process>> Spawn(const SpawnOptions& opts);
  ~Process();  // kills the group and reaps the child if still running

  pid_t pid() const;
  int stdout_fd() const;  // read end; -1 once closed
  int stderr_fd() const;  // -1 when merged
  int stdin_fd() const;   // write end, -1 without stdin_pipe
  int exit_fd() const;    // for poll: readable once the child has exited
  void CloseStdin();
  // Writes all of `data` to standard input (blocking) without raising SIGPIPE; a child that
  // closed its end fails it with "write |1: broken pipe".
  Status WriteStdin(std::string_view data);

  Status Signal(int sig);  // to the whole process group; refused once reaped (pid reuse)
  // SIGINT to the group, SIGKILL after `grace` if the child has not exited.
  void Terminate(std::chrono::milliseconds grace);
  // Reaps the child (blocking). Idempotent.
  ExitInfo Wait();
  std::optional<ExitInfo> TryWait();
  // Whether the child has exited, without reaping it (its group stays signalable).
  bool Exited();

 private:
  Process() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs a command to completion, collecting output. Output past `max_bytes` (each stream) is
// still drained but dropped (truncated reports it). On ctx done the group gets SIGINT, then
// SIGKILL after `grace`, and the result is the context's error (partial output is dropped).
// An exit with failure is not an error: see `exit`.
struct RunOutput {
  std::string out;
  std::string err;
  bool truncated = false;
  ExitInfo exit;
};
struct RunOptions {
  std::size_t max_bytes = 1 << 20;
  std::chrono::milliseconds grace{5000};
  std::chrono::milliseconds drain_grace{200};  // after exit, how long to keep reading pipes
  std::string input;                           // written to standard input, then closed
};
Result<RunOutput> RunProcess(const Context& ctx, const SpawnOptions& spawn, const RunOptions& opts = {});

// Reads lines from fd until end of file with a LineSplitter, calling on_line for each (a cut
// line arrives as its first max_line bytes).
Status ReadLines(int fd, std::size_t max_line, const std::function<void(std::string_view)>& on_line);

// The path of an executable: `name` itself when it has a '/', else the first match on our
// PATH; fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

// Starts a program that lives on without us (a restart into a new executable): its own
// session, our environment, standard input from /dev/null, our standard output and error,
// no other descriptor. Returns its pid once it runs (an exec failure is the error);
// the caller reaps it or leaves that to init when it exits itself.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv);

}  // namespace quillo::base
