// Local shells: terminal tabs running the user's own shell on this machine on a
// pseudo-terminal, with the same events as an SSH session ("term:<id>:output", ":exit",
// ":disconnected", ":closed").
//
// A Shell is registered first (Manager::Prepare) and started later (Launch), after the page
// has subscribed to its events. It owns one child at a time, a 64 KiB ring buffer of
// everything the shell printed, its size and a generation counter: every start and every
// termination raises the generation, and tasks of an older generation never emit. Emits
// and generation changes share one lock, so once Restart or Close has returned the
// replaced process can no longer report anything.
//
// Thread safety: every method of Shell and Manager may be called from any thread. Lock
// order: the manager's lock before a shell's locks. The event sink is called on the shell's
// own tasks and on the caller's thread (closed); it must not call Close or Restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "localshell/emit.h"
#include "localshell/pty_run.h"
#include "termstream/ring_buffer.h"
#include "termstream/sink.h"

namespace quillo::localshell {

inline constexpr std::size_t kMaxShells = 16;

extern const base::Error kShellClosed;    // "shell is closed"
extern const base::Error kShellNotFound;  // "shell not found"

// The shell to run and how: the first candidate whose file status can be read ($SHELL when
// set, then /bin/zsh, /bin/bash, /bin/sh); "zsh", "bash" and "fish" start as login shells.
struct ShellChoice {
  std::string path;
  std::string name;
  std::vector<std::string> args;
};
base::Result<ShellChoice> ChooseShell(std::string_view shell_env, const std::vector<std::string>& fixed);
base::Result<ShellChoice> ChooseShell();  // from $SHELL and the fixed paths

// What the listing shows of a shell.
struct Info {
  std::string id;
  std::string shell_name;
  int cols = 0;
  int rows = 0;
  std::chrono::system_clock::time_point created_at;
};

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  // Use Manager::Prepare; the shell must be owned by a shared pointer.
  Shell(ShellChoice choice, int cols, int rows, EmitFunc emit, std::shared_ptr<termstream::FlowTable> flows = nullptr);

  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  const std::string& id() const { return id_; }
  const std::string& shell_path() const { return choice_.path; }
  const std::string& shell_name() const { return choice_.name; }
  std::chrono::system_clock::time_point created_at() const { return created_at_; }

  // Starts the process unless one was started before (an ended shell returns only through
  // Restart). "shell is closed" after Close.
  base::Status Launch();
  // "shell is closed" before the first start and after Close; "pty write: closed" once the
  // process has ended by itself; else the master's write error.
  base::Status Write(std::string_view data);
  // Records the size and applies it to the pty; a size with a member <= 0 is ignored.
  base::Status Resize(int cols, int rows);
  std::pair<int, int> Size() const;
  // The last `n` bytes the shell printed, from a character boundary.
  std::string TerminalContext(std::int64_t n) const;
  // A process is running and neither ended nor closed.
  bool Active() const;
  // The running shell process, for reading its state (its working folder); nullopt when none.
  std::optional<pid_t> Pid() const;
  // Kills the current process without an exit event and starts a new one, same id.
  base::Status Restart();
  // Kills the process for good; only the first call acts.
  void Close();
  // Sends "term:<id>:closed" once in the shell's life.
  void EmitClosed();

 private:
  base::Status StartLocked(int cols, int rows) REQUIRES(start_mu_);
  void TerminateLocked() REQUIRES(start_mu_);
  void OnOutput(std::uint64_t gen, std::string_view chunk);
  void OnExit(std::uint64_t gen, const base::ExitInfo& exit);

  const std::string id_;
  const ShellChoice choice_;
  const std::chrono::system_clock::time_point created_at_;
  const termstream::TerminalSink sink_;
  termstream::RingBuffer ring_;

  // Lock order: start_mu_, then emit_mu_, then mu_.
  base::Mutex start_mu_ ACQUIRED_BEFORE(emit_mu_, mu_);  // serialises Launch, Restart and Close
  base::Mutex emit_mu_ ACQUIRED_BEFORE(mu_);             // held across a generation check and its emit
  mutable base::Mutex mu_;
  std::shared_ptr<PtyRun> run_ GUARDED_BY(mu_);
  int cols_ GUARDED_BY(mu_);
  int rows_ GUARDED_BY(mu_);

  std::atomic<std::uint64_t> gen_{0};
  std::atomic<bool> finalized_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> closed_emitted_{false};
};

// The local shells by id, at most kMaxShells.
class Manager {
 public:
  // The shells' output flows are listed in `flows` (none: nothing acknowledges them).
  explicit Manager(std::shared_ptr<termstream::FlowTable> flows = nullptr) : flows_(std::move(flows)) {}
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers a shell without starting it. "too many open shells"; "no usable local shell
  // found".
  base::Result<std::shared_ptr<Shell>> Prepare(int cols, int rows, EmitFunc emit);
  // Prepare and Launch; a shell that fails to start is removed again.
  base::Result<std::shared_ptr<Shell>> Spawn(int cols, int rows, EmitFunc emit);
  // nullptr when the id is unknown.
  std::shared_ptr<Shell> Get(std::string_view id) const;
  // Removes, closes and reports closed; "shell not found" for an unknown id.
  base::Status Close(std::string_view id);
  void CloseAll();
  std::vector<Info> List() const;

 private:
  const std::shared_ptr<termstream::FlowTable> flows_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> shells_ GUARDED_BY(mu_);
};

}  // namespace quillo::localshell
