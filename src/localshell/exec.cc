#include "localshell/exec.h"

#include <cstdlib>

#include "base/ids.h"
#include "events/events.h"
#include "localshell/environ.h"
#include "localshell/exit_payload.h"
#include "localshell/shell.h"
#include "termstream/encode.h"

namespace quillo::localshell {
namespace {

constexpr std::chrono::milliseconds kReapWait{2000};

}  // namespace

Exec::Exec(std::string parent_id, std::string title, EmitFunc emit)
    : id_(base::NewUuid()),
      parent_id_(std::move(parent_id)),
      emit_(emit ? std::move(emit) : EmitFunc([](std::string_view, const base::Json&) {})),
      title_(std::move(title)) {}

std::string Exec::title() const {
  std::lock_guard lock(mu_);
  return title_;
}

void Exec::set_title(std::string title) {
  std::lock_guard lock(mu_);
  title_ = std::move(title);
}

base::Status Exec::Write(std::string_view data) {
  std::shared_ptr<base::Pty> pty;
  {
    std::lock_guard lock(mu_);
    if (!run_ || finalized_) return base::Fail(kShellClosed);
    pty = run_->pty();
  }
  return pty->Write(data);
}

base::Status Exec::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0 || finalized_) return base::Ok();
  std::shared_ptr<base::Pty> pty;
  {
    std::lock_guard lock(mu_);
    if (run_) pty = run_->pty();
  }
  if (!pty) return base::Ok();
  return pty->Resize(cols, rows);
}

void Exec::Close() {
  {
    std::lock_guard lock(emit_mu_);
    if (finalized_.exchange(true)) return;
  }
  std::shared_ptr<PtyRun> run;
  {
    std::lock_guard lock(mu_);
    run = std::move(run_);
  }
  if (run) run->Terminate(kReapWait);
}

void Exec::OnOutput(std::string_view chunk) {
  std::lock_guard lock(emit_mu_);
  if (finalized_) return;
  const std::string name = events::ExecOutput(id_);
  termstream::EmitBase64(chunk, [&](std::string piece) { emit_(name, piece); });
}

void Exec::OnExit(const base::ExitInfo& exit) {
  {
    std::lock_guard lock(emit_mu_);
    if (finalized_.exchange(true)) return;
  }
  if (auto table = table_.lock()) {
    std::lock_guard lock(table->first);
    table->second.erase(id_);
  }
  {
    std::lock_guard lock(mu_);
    run_.reset();
  }
  emit_(events::ExecExit(id_), ExitPayload(exit));
}

ExecManager::ExecManager() : table_(std::make_shared<Exec::Table>()) {}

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
  auto exec = std::make_shared<Exec>(std::move(parent_id), std::move(title), std::move(emit));
  exec->table_ = table_;
  auto run = PtyRun::Start(
      opts, [exec](std::string_view chunk) { exec->OnOutput(chunk); },
      [exec](const base::ExitInfo& exit) { exec->OnExit(exit); });
  if (!run) return base::Fail(run.error());
  {
    std::lock_guard lock(exec->mu_);
    exec->run_ = std::move(*run);
  }
  // A command may end before it is registered: then it has already reported its exit and
  // must not be left in the table.
  std::lock_guard lock(table_->first);
  if (!exec->finalized_) table_->second.emplace(exec->id(), exec);
  return exec;
}

std::shared_ptr<Exec> ExecManager::Get(std::string_view id) const {
  std::lock_guard lock(table_->first);
  auto it = table_->second.find(id);
  return it == table_->second.end() ? nullptr : it->second;
}

base::Status ExecManager::Close(std::string_view id) {
  std::shared_ptr<Exec> exec;
  {
    std::lock_guard lock(table_->first);
    auto it = table_->second.find(id);
    if (it == table_->second.end()) return base::Fail(kShellNotFound);
    exec = std::move(it->second);
    table_->second.erase(it);
  }
  exec->Close();
  return base::Ok();
}

void ExecManager::CloseAll() {
  std::map<std::string, std::shared_ptr<Exec>, std::less<>> all;
  {
    std::lock_guard lock(table_->first);
    all.swap(table_->second);
  }
  for (auto& [id, exec] : all) exec->Close();
}

}  // namespace quillo::localshell
