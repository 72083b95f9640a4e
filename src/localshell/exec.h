// Local exec sessions: one command (or a plain interactive shell) on a pseudo-terminal of
// its own, streamed as "exec:<id>:output" and "exec:<id>:exit". The local twin of the SSH
// exec sessions, opened for container shells and dock terminals of a local shell tab.
//
// No ring buffer, no restart, no closed event. A session that ends by itself reports its
// exit once and leaves its manager; a closed one is killed and reports nothing more (the
// close and the exit report exclude each other under one lock, so after Close has returned
// no event of the session can follow).
//
// Thread safety: every method of Exec and ExecManager may be called from any thread. The
// event sink runs on the session's own tasks and must not call Close.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "localshell/emit.h"
#include "localshell/pty_run.h"
#include "termstream/exec_base.h"

namespace quillo::localshell {

class ExecManager;

// The title is the command or shell path; the opener may replace it before handing the
// session on.
class Exec : public termstream::ExecBase {
 public:
  // Use ExecManager::Open or OpenShell.
  Exec(std::string parent_id, std::string title, EmitFunc emit, std::shared_ptr<termstream::FlowTable> flows = nullptr)
      : ExecBase(std::move(parent_id), std::move(title), std::move(emit), std::move(flows)) {}

  // "shell is closed" once ended or closed.
  base::Status Write(std::string_view data);
  // Ignored for a size member <= 0 and once ended or closed.
  base::Status Resize(int cols, int rows);
  // Kills the process; no event follows. Only the first call acts.
  void Close();

 private:
  friend class ExecManager;
  struct Table {
    base::Mutex mu;
    std::map<std::string, std::shared_ptr<Exec>, std::less<>> execs GUARDED_BY(mu);
  };

  void OnOutput(std::string_view chunk);
  void OnExit(const base::ExitInfo& exit);

  std::weak_ptr<Table> table_;  // the manager's table, to leave it at the end

  // Lock order: emit_mu_ before mu_ (never both held today).
  base::Mutex emit_mu_ ACQUIRED_BEFORE(mu_);  // held across the finalized check and an output emit
  mutable base::Mutex mu_;
  std::shared_ptr<PtyRun> run_ GUARDED_BY(mu_);
  std::atomic<bool> finalized_{false};
};

class ExecManager {
 public:
  // The exec sessions' output flows are listed in `flows` (none: nothing acknowledges them).
  explicit ExecManager(std::shared_ptr<termstream::FlowTable> flows = nullptr);
  ExecManager(const ExecManager&) = delete;
  ExecManager& operator=(const ExecManager&) = delete;

  // "/bin/sh -c command" with Environ(), in our own working folder.
  base::Result<std::shared_ptr<Exec>> Open(std::string parent_id, const std::string& command, int cols, int rows,
                                           EmitFunc emit);
  // $SHELL (else /bin/sh) without arguments, Environ() plus TERM=xterm-256color, in $HOME.
  base::Result<std::shared_ptr<Exec>> OpenShell(std::string parent_id, int cols, int rows, EmitFunc emit);
  // nullptr when the id is unknown (never opened, ended or closed).
  std::shared_ptr<Exec> Get(std::string_view id) const;
  // "shell not found" for an unknown id.
  base::Status Close(std::string_view id);
  void CloseAll();

 private:
  base::Result<std::shared_ptr<Exec>> Start(std::string parent_id, std::string title, const base::PtyOptions& opts,
                                            EmitFunc emit);

  std::shared_ptr<Exec::Table> table_;
  const std::shared_ptr<termstream::FlowTable> flows_;
};

}  // namespace quillo::localshell
