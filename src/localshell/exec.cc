/*
 * Runs each session's command on its own pseudo-terminal and passes output and exit to its event
 * sink. Open and OpenShell only fill in the options; Start creates the session, connects it to a
 * PtyRun and enters it in the shared table. A session ends through OnExit or through Close, and
 * whichever sets finalized_ first decides whether an exit event is sent.
 */
#include "localshell/exec.h"

#include <cstdlib>

#include "localshell/environ.h"
#include "localshell/exit_payload.h"
#include "localshell/shell.h"

namespace quillo::localshell {
namespace {

// Longest wait for the run's tasks to finish, counted after Terminate has hung up and killed the
// processes.
constexpr std::chrono::milliseconds kExecReapWait{2000};

}  // namespace

base::Status Exec::Write(std::string_view data) {
  std::shared_ptr<base::Pty> pty;
  {
    base::MutexLock lock(&mu_);
    if (!run_ || finalized_) return base::Fail(kShellClosed);
    // The shared pointer is copied out so that the write, which may block, runs without the lock
    // and the terminal outlives a Close meanwhile.
    pty = run_->pty();
  }
  return pty->Write(data);
}

base::Status Exec::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0 || finalized_) return base::Ok();
  std::shared_ptr<base::Pty> pty;
  {
    base::MutexLock lock(&mu_);
    if (run_) pty = run_->pty();
  }
  if (!pty) return base::Ok();
  return pty->Resize(cols, rows);
}

void Exec::Close() {
  {
    base::MutexLock lock(&emit_mu_);
    // Taking emit_mu_ waits for an output event already being sent; later ones see the flag and
    // stop.
    if (finalized_.exchange(true)) return;
  }
  std::shared_ptr<PtyRun> run;
  {
    base::MutexLock lock(&mu_);
    run = std::move(run_);
  }
  // Called with no lock held, because the run's own tasks need emit_mu_ in OnOutput and OnExit
  // before they can finish.
  if (run) run->Terminate(kExecReapWait);
}

void Exec::OnOutput(std::string_view chunk) {
  base::MutexLock lock(&emit_mu_);
  if (finalized_) return;
  sink().Output(chunk);
}

void Exec::OnExit(const base::ExitInfo& exit) {
  {
    base::MutexLock lock(&emit_mu_);
    if (finalized_.exchange(true)) return;
  }
  // The pointer is weak, so a session that outlives its manager just skips this step.
  if (auto table = table_.lock()) {
    base::MutexLock lock(&table->mu);
    table->execs.erase(id());
  }
  {
    base::MutexLock lock(&mu_);
    run_.reset();
  }
  sink().Exit(ExitPayload(exit));
}

ExecManager::ExecManager(std::shared_ptr<termstream::FlowTable> flows)
    : table_(std::make_shared<Exec::Table>()), flows_(std::move(flows)) {}

base::Result<std::shared_ptr<Exec>> ExecManager::Open(std::string parent_id, const std::string& command, int cols,
                                                      int rows, EmitFunc emit) {
  base::PtyOptions opts;
  opts.argv = {"/bin/sh", "-c", command};
  opts.env = Environ();
  opts.cols = cols;
  opts.rows = rows;
  return Start(std::move(parent_id), command, opts, std::move(emit));
}

base::Result<std::shared_ptr<Exec>> ExecManager::OpenShell(std::string parent_id, int cols, int rows, EmitFunc emit) {
  const char* shell = std::getenv("SHELL");
  std::string path = shell != nullptr && shell[0] != '\0' ? shell : "/bin/sh";
  base::PtyOptions opts;
  opts.argv = {path};
  opts.env = Environ();
  opts.env.push_back("TERM=xterm-256color");
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') opts.dir = home;
  opts.cols = cols;
  opts.rows = rows;
  return Start(std::move(parent_id), path, opts, std::move(emit));
}

base::Result<std::shared_ptr<Exec>> ExecManager::Start(std::string parent_id, std::string title,
                                                       const base::PtyOptions& opts, EmitFunc emit) {
  auto exec = std::make_shared<Exec>(std::move(parent_id), std::move(title), std::move(emit), flows_);
  exec->table_ = table_;
  auto run = PtyRun::Start(
      opts, [exec](std::string_view chunk) { exec->OnOutput(chunk); },
      [exec](const base::ExitInfo& exit) { exec->OnExit(exit); });
  if (!run) return base::Fail(run.error());
  // The page's pace decides how fast this process's output is read.
  std::weak_ptr<PtyRun> reader = *run;
  // The hook holds the run weakly, so pacing does not keep an ended run alive.
  exec->sink().flow().Attach([reader](bool paused) {
    if (std::shared_ptr<PtyRun> r = reader.lock()) r->SetPaused(paused);
  });
  {
    base::MutexLock lock(&exec->mu_);
    exec->run_ = std::move(*run);
  }
  // A command may end before it is registered: then it has already reported its exit and
  // must not be left in the table.
  base::MutexLock lock(&table_->mu);
  // OnExit sets the flag before it takes the table lock. Either the flag is seen here and nothing
  // is added, or the entry goes in first and OnExit then erases it.
  if (!exec->finalized_) table_->execs.emplace(exec->id(), exec);
  return exec;
}

std::shared_ptr<Exec> ExecManager::Get(std::string_view id) const {
  base::MutexLock lock(&table_->mu);
  auto it = table_->execs.find(id);
  return it == table_->execs.end() ? nullptr : it->second;
}

base::Status ExecManager::Close(std::string_view id) {
  std::shared_ptr<Exec> exec;
  {
    base::MutexLock lock(&table_->mu);
    auto it = table_->execs.find(id);
    if (it == table_->execs.end()) return base::Fail(kShellNotFound);
    exec = std::move(it->second);
    table_->execs.erase(it);
  }
  exec->Close();
  return base::Ok();
}

void ExecManager::CloseAll() {
  std::map<std::string, std::shared_ptr<Exec>, std::less<>> all;
  {
    base::MutexLock lock(&table_->mu);
    // Emptying the table first lets the sessions be closed without its lock, which an OnExit
    // running at the same time may need.
    all.swap(table_->execs);
  }
  for (auto& [id, exec] : all) exec->Close();
}

}  // namespace quillo::localshell
