/*
 * Keeps a table of terminal shells and runs each one's process through a PtyRun. Output goes from
 * the run's reader task into the ring and on to the event sink; input and resizes go straight to
 * the pty. Each start and termination raises a generation number that the callbacks carry, so a
 * late callback from a replaced process is recognised and emits nothing. Slow work such as ending
 * a process is done outside the locks that those callbacks need.
 */
#include "localshell/shell.h"

#include <sys/stat.h>

#include <cstdlib>

#include "base/ids.h"
#include "localshell/environ.h"
#include "localshell/exit_payload.h"

namespace quillo::localshell {
namespace {

// A killed process is normally reaped within milliseconds; this only bounds a stuck one.
constexpr std::chrono::milliseconds kShellReapWait{2000};

// "/usr/bin/fish" gives "fish"; a path without a slash is returned whole.
std::string BaseName(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

const base::Error kShellClosed("shell is closed");
const base::Error kShellNotFound("shell not found");

base::Result<ShellChoice> ChooseShell(std::string_view shell_env, const std::vector<std::string>& fixed) {
  std::vector<std::string> candidates;
  if (!shell_env.empty()) candidates.emplace_back(shell_env);
  candidates.insert(candidates.end(), fixed.begin(), fixed.end());
  for (const std::string& path : candidates) {
    struct stat st;
    // Only existence is tested, not whether the file can be executed; a $SHELL that points nowhere
    // falls through to the fixed paths.
    if (::stat(path.c_str(), &st) != 0) continue;
    ShellChoice choice{path, BaseName(path), {}};
    if (choice.name == "zsh" || choice.name == "bash" || choice.name == "fish") choice.args = {"-l"};
    return choice;
  }
  return base::Fail("no usable local shell found");
}

base::Result<ShellChoice> ChooseShell() {
  const char* shell = std::getenv("SHELL");
  return ChooseShell(shell != nullptr ? shell : "", {"/bin/zsh", "/bin/bash", "/bin/sh"});
}

// The sink is built from id_, so id_ must stay declared before sink_ in the class: members are
// initialised in declaration order.
Shell::Shell(ShellChoice choice, int cols, int rows, EmitFunc emit, std::shared_ptr<termstream::FlowTable> flows)
    : id_(base::NewUuid()),
      choice_(std::move(choice)),
      created_at_(std::chrono::system_clock::now()),
      sink_(std::move(emit), id_, termstream::TerminalSink::Road::kShell, std::move(flows)),
      ring_(termstream::kTerminalRingBytes),
      cols_(cols),
      rows_(rows) {}

base::Status Shell::Launch() {
  base::MutexLock start(&start_mu_);
  // Close sets closed_ before it waits for start_mu_. A launch that gets the lock later therefore
  // stops here, and one already under way is finished first and then terminated by Close.
  if (closed_) return base::Fail(kShellClosed);
  int cols, rows;
  {
    base::MutexLock lock(&mu_);
    if (run_ || finalized_) return base::Ok();
    cols = cols_;
    rows = rows_;
  }
  return StartLocked(cols, rows);
}

base::Status Shell::StartLocked(int cols, int rows) {
  base::PtyOptions opts;
  opts.argv.push_back(choice_.path);
  opts.argv.insert(opts.argv.end(), choice_.args.begin(), choice_.args.end());
  opts.env = CurrentEnviron();
  opts.env.push_back("TERM=xterm-256color");  // last, so it wins over an inherited TERM
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') opts.dir = home;
  opts.cols = cols;
  opts.rows = rows;

  std::uint64_t gen;
  {
    base::MutexLock lock(&emit_mu_);
    finalized_ = false;
    // Raised before the child starts, because its tasks may call back before PtyRun::Start
    // returns. The first launch runs as generation 1; a restart makes 2 while terminating and 3
    // while starting.
    gen = ++gen_;
  }
  // The callbacks own the shell, so it outlives the run's tasks even after the manager has dropped
  // it.
  auto self = shared_from_this();
  auto run = PtyRun::Start(
      opts, [self, gen](std::string_view chunk) { self->OnOutput(gen, chunk); },
      [self, gen](const base::ExitInfo& exit) { self->OnExit(gen, exit); });
  if (!run) return base::Fail(run.error());
  // The page's pace decides how fast this process's output is read.
  std::weak_ptr<PtyRun> reader = *run;
  // The hook holds the run weakly, so a flow that is still attached does not keep an ended run and
  // its pty alive.
  sink_.flow().Attach([reader](bool paused) {
    if (std::shared_ptr<PtyRun> r = reader.lock()) r->SetPaused(paused);
  });
  base::MutexLock lock(&mu_);
  run_ = std::move(*run);
  cols_ = cols;
  rows_ = rows;
  return base::Ok();
}

void Shell::TerminateLocked() {
  {
    base::MutexLock lock(&emit_mu_);
    ++gen_;  // the old tasks stop emitting from here on
  }
  std::shared_ptr<PtyRun> run;
  {
    base::MutexLock lock(&mu_);
    run = std::move(run_);
  }
  // Called with emit_mu_ and mu_ released: the old run's exit callback takes emit_mu_, and holding
  // it here would make the wait run into its 2 s limit.
  if (run) run->Terminate(kShellReapWait);
}

void Shell::OnOutput(std::uint64_t gen, std::string_view chunk) {
  // Written before the generation check, so the last output of a process being replaced still
  // reaches the ring, though it is not emitted.
  ring_.Write(chunk);
  base::MutexLock lock(&emit_mu_);
  if (gen_ != gen) return;
  sink_.Output(chunk);
}

void Shell::OnExit(std::uint64_t gen, const base::ExitInfo& exit) {
  {
    base::MutexLock lock(&emit_mu_);
    // The generation is compared first, so a stale exit cannot set finalized_ for the new process.
    if (gen_ != gen || finalized_.exchange(true)) return;
    sink_.Exit(ExitPayload(exit));
    sink_.Disconnected();
  }
  // The process ended by itself: its terminal is let go now (the run frees it once its
  // tasks are done), not when the tab is closed.
  base::MutexLock lock(&mu_);
  // Checked again because emit_mu_ was released in between. If generation 1 ends and a restart has
  // moved on to 3, run_ may already be the new process and must stay.
  if (gen_ == gen) run_.reset();
}

base::Status Shell::Write(std::string_view data) {
  std::shared_ptr<base::Pty> pty;
  {
    base::MutexLock lock(&mu_);
    if (closed_) return base::Fail(kShellClosed);
    // The process ended by itself and its master is released: keystrokes must not vanish
    // into a dead terminal.
    if (finalized_) return base::Fail("pty write: closed");
    if (!run_) return base::Fail(kShellClosed);
    pty = run_->pty();
  }
  // Written outside mu_, so a slow write does not hold up Resize or Size; the shared pointer keeps
  // the master open meanwhile.
  return pty->Write(data);
}

std::optional<pid_t> Shell::Pid() const {
  base::MutexLock lock(&mu_);
  if (!run_ || closed_ || finalized_) return std::nullopt;
  return run_->pty()->pid();
}

base::Status Shell::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return base::Ok();
  std::shared_ptr<base::Pty> pty;
  {
    base::MutexLock lock(&mu_);
    // Recorded even when no process runs, so that the next Launch or Restart starts with this
    // size.
    cols_ = cols;
    rows_ = rows;
    if (run_) pty = run_->pty();
  }
  if (!pty) return base::Ok();
  return pty->Resize(cols, rows);
}

std::pair<int, int> Shell::Size() const {
  base::MutexLock lock(&mu_);
  return {cols_, rows_};
}

std::string Shell::TerminalContext(std::int64_t n) const { return ring_.Tail(n); }

bool Shell::Active() const {
  base::MutexLock lock(&mu_);
  return run_ && !finalized_ && !closed_;
}

base::Status Shell::Restart() {
  base::MutexLock start(&start_mu_);
  if (closed_) return base::Fail(kShellClosed);
  TerminateLocked();
  int cols, rows;
  {
    // Read after the termination, so a resize that arrived while the old process was being reaped
    // counts for the new one.
    base::MutexLock lock(&mu_);
    cols = cols_;
    rows = rows_;
  }
  return StartLocked(cols, rows);
}

void Shell::Close() {
  // A second caller returns at once, possibly before the first has finished terminating the
  // process.
  if (closed_.exchange(true)) return;
  base::MutexLock start(&start_mu_);
  TerminateLocked();
}

void Shell::EmitClosed() {
  if (closed_emitted_.exchange(true)) return;
  base::MutexLock lock(&emit_mu_);
  sink_.Closed();
}

base::Result<std::shared_ptr<Shell>> Manager::Prepare(int cols, int rows, EmitFunc emit) {
  constexpr const char kTooMany[] = "too many open shells";
  {
    base::MutexLock lock(&mu_);
    if (shells_.size() >= kMaxShells) return base::Fail(kTooMany);
  }
  auto choice = ChooseShell();
  if (!choice) return base::Fail(choice.error());
  auto shell = std::make_shared<Shell>(std::move(*choice), cols, rows, std::move(emit), flows_);
  base::MutexLock lock(&mu_);
  // The limit is tested again because the lock was released while the shell was chosen. With 15
  // shells open, two callers can both pass the first test; the later one finds 16 here and fails.
  if (shells_.size() >= kMaxShells) return base::Fail(kTooMany);
  shells_.emplace(shell->id(), shell);
  return shell;
}

base::Result<std::shared_ptr<Shell>> Manager::Spawn(int cols, int rows, EmitFunc emit) {
  auto shell = Prepare(cols, rows, std::move(emit));
  if (!shell) return shell;
  if (auto ok = (*shell)->Launch(); !ok) {
    base::MutexLock lock(&mu_);
    shells_.erase((*shell)->id());
    return base::Fail(ok.error());
  }
  return shell;
}

std::shared_ptr<Shell> Manager::Get(std::string_view id) const {
  base::MutexLock lock(&mu_);
  auto it = shells_.find(id);
  return it == shells_.end() ? nullptr : it->second;
}

base::Status Manager::Close(std::string_view id) {
  std::shared_ptr<Shell> shell;
  {
    base::MutexLock lock(&mu_);
    auto it = shells_.find(id);
    if (it == shells_.end()) return base::Fail(kShellNotFound);
    shell = std::move(it->second);
    // Taken out of the table under the lock but ended outside it, so other shells stay reachable
    // during the reap wait.
    shells_.erase(it);
  }
  shell->Close();
  shell->EmitClosed();
  return base::Ok();
}

void Manager::CloseAll() {
  std::map<std::string, std::shared_ptr<Shell>, std::less<>> all;
  {
    base::MutexLock lock(&mu_);
    all.swap(shells_);
  }
  // Shells are ended one after another; with 16 stuck ones the reap waits alone can add up to 16 ×
  // 2 s = 32 s.
  for (auto& [id, shell] : all) {
    shell->Close();
    shell->EmitClosed();
  }
}

std::vector<Info> Manager::List() const {
  base::MutexLock lock(&mu_);
  std::vector<Info> out;
  out.reserve(shells_.size());
  for (const auto& [id, shell] : shells_) {
    // Size takes the shell's mu_ while the manager's lock is held, so shell code must not call the
    // manager while holding mu_.
    auto [cols, rows] = shell->Size();
    out.push_back(Info{id, shell->shell_name(), cols, rows, shell->created_at()});
  }
  return out;
}

}  // namespace quillo::localshell
