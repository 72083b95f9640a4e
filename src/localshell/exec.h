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
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localshell/emit.h"
#include "localshell/pty_run.h"

namespace quillo::localshell {

class ExecManager;

class Exec : public std::enable_shared_from_this<Exec> {
 public:
  // Use ExecManager::Open or OpenShell.
  Exec(std::string parent_id, std::string title, EmitFunc emit);

  Exec(const Exec&) = delete;
  Exec& operator=(const Exec&) = delete;

  const std::string& id() const { return id_; }
  const std::string& parent_id() const { return parent_id_; }
  // The command or shell path; the opener may replace it before handing the session on.
  std::string title() const;
  void set_title(std::string title);

  // "shell is closed" once ended or closed.
  base::Status Write(std::string_view data);
  // Ignored for a size member <= 0 and once ended or closed.
  base::Status Resize(int cols, int rows);
  // Kills the process; no event follows. Only the first call acts.
  void Close();

 private:
  friend class ExecManager;
  using Table = std::pair<std::mutex, std::map<std::string, std::shared_ptr<Exec>, std::less<>>>;

  void OnOutput(std::string_view chunk);
  void OnExit(const base::ExitInfo& exit);

  const std::string id_;
  const std::string parent_id_;
  const EmitFunc emit_;
  std::weak_ptr<Table> table_;  // the manager's table, to leave it at the end

  std::mutex emit_mu_;     // held across the finalized check and an output emit
  mutable std::mutex mu_;  // guards run_, title_
  std::shared_ptr<PtyRun> run_;
  std::string title_;
  std::atomic<bool> finalized_{false};
};

class ExecManager {
 public:
  ExecManager();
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
};

}  // namespace quillo::localshell
