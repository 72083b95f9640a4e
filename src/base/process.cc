/*
 * Starts child processes, carries their standard streams over pipes, and collects their exit.
 * Process::Spawn resolves the program, makes the pipes and then takes one of two routes:
 * posix_spawn, or ForkExec when the child must restrict itself before exec. Either route yields a
 * pid that goes into an Impl beside our pipe ends, and the Process methods work on that Impl.
 * RunProcess builds on Spawn with a single poll loop that feeds input, gathers output, and watches
 * for exit, cancellation and deadlines. Within Spawn the child's pipe ends must be closed in our
 * process after the start, or end of file would not arrive.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <linux/seccomp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/child.h"
#include "base/errno_text.h"
#include "base/format.h"

namespace quillo::base {

namespace {

using internal::CStrings;

// Takes the descriptor by reference and leaves -1 behind, so a second call on the same variable
// does nothing.
void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

void SetNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Go's names for the signals, so texts read "signal: killed".
std::string SignalName(int sig) {
  // Indexed by Linux signal number, with a null at 0 because no signal has that number: 9 gives
  // "killed". A number past the table, such as 34, becomes "signal 34".
  static constexpr std::array<const char*, 32> kNames = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[sig];
  return "signal " + std::to_string(sig);
}

// write() that turns a closed reader into EPIPE without raising SIGPIPE in our process.
ssize_t WriteNoSigpipe(int fd, const char* data, std::size_t n) {
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread is
  // enough and other threads keep their masks.
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  sigset_t pending;
  sigpending(&pending);
  // A SIGPIPE that was pending before our write belongs to someone else. It is left in place, and
  // just the one our own write raised is consumed below.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t r = write(fd, data, n);
  int err = errno;
  if (r < 0 && err == EPIPE && !was_pending) {
    // The zero timeout makes this a fetch without waiting. The signal must be taken before the old
    // mask returns, otherwise unblocking would deliver it.
    timespec zero{};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Callers decide between retry and failure by errno, so the value from write is put back after
  // the signal calls.
  errno = err;
  return r;
}

// The regular-file test matters because X_OK on a directory means search permission, so a folder
// named like the command would pass access alone.
bool IsExecutableFile(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// RAII for the spawn attribute and file-action objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};


// The descriptors and texts of one spawn, ready before fork so that the child only makes
// async-signal-safe calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;      // nullptr: stay
  int stdin_fd;         // -1: /dev/null
  int stdout_fd;
  int stderr_fd;
  int landlock_ruleset;
  const struct sock_fprog* seccomp_filter;
  int report_fd;        // close-on-exec; gets errno when anything before exec fails
};

[[noreturn]] void ChildFail(int report_fd) {
  // Taken before write, which could change it. The parent reads this one int as the reason for the
  // failed start.
  int e = errno;
  (void)!write(report_fd, &e, sizeof e);
  _exit(127);
}

[[noreturn]] void RunChild(const ChildPlan& p) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  // Handlers are reset while all signals are still blocked from ForkExec. The mask is cleared
  // further down, so a signal that arrived meanwhile meets the default action and not a handler of
  // ours. SIGKILL and SIGSTOP refuse the change, hence the ignored result.
  for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dfl, nullptr);
  // Makes the child leader of a new group whose id is its pid, which is what lets a signal reach
  // its descendants as well.
  if (setpgid(0, 0) != 0) ChildFail(p.report_fd);
  int in = p.stdin_fd;
  // Opened before the ruleset applies, so the ruleset need not grant access to /dev/null.
  if (in < 0 && (in = open("/dev/null", O_RDONLY)) < 0) ChildFail(p.report_fd);
  if (dup2(in, 0) < 0 || dup2(p.stdout_fd, 1) < 0 || dup2(p.stderr_fd, 2) < 0) ChildFail(p.report_fd);
  if (p.dir != nullptr && chdir(p.dir) != 0) ChildFail(p.report_fd);
  if (p.landlock_ruleset >= 0) {
    // The kernel demands no_new_privs from an unprivileged process before it accepts a ruleset or
    // a filter. Each branch sets it because either may be used alone, and setting it twice does no
    // harm.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(p.report_fd);
    if (syscall(SYS_landlock_restrict_self, p.landlock_ruleset, 0U) != 0) ChildFail(p.report_fd);
  }
  if (p.seccomp_filter != nullptr) {
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(p.report_fd);
    // From here on the filter judges this function's own calls too. It has to permit close_range,
    // the signal mask change and execve, and also write and exit if a failure is to be reported.
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, p.seccomp_filter) != 0) ChildFail(p.report_fd);
  }
  // Descriptors opened elsewhere without close-on-exec must not leak; the report pipe
  // must stay open until exec.
  if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) ChildFail(p.report_fd);
  sigset_t empty;
  sigemptyset(&empty);
  sigprocmask(SIG_SETMASK, &empty, nullptr);
  execve(p.path, p.argv, p.envp);
  ChildFail(p.report_fd);
}

// fork and exec for a child that must run code of ours first; returns the pid or an errno.
Result<pid_t> ForkExec(ChildPlan plan) {
  int report[2];
  // Close-on-exec is the success signal: a working exec closes the write end without a byte, so
  // the parent reads end of file. A failed step writes errno first.
  if (pipe2(report, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  plan.report_fd = report[1];
  // Blocked across fork so no handler of ours runs in the child before the reset.
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = fork();
  if (pid == 0) RunChild(plan);
  // Saved at once, since restoring the mask and closing the pipe end may overwrite errno.
  int fork_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  // Our copy of the write end must go before the read below, or the read would wait forever after
  // a successful exec.
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    return Fail(ErrnoText(fork_err));
  }
  int child_err = 0;
  ssize_t n;
  do {
    n = read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // Bytes arrived, so the child never reached the new program and is exiting. It is reaped here
  // because the caller gets an error and no pid to wait for.
  if (n > 0) {
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(ErrnoText(child_err));
  }
  return pid;
}

}  // namespace

std::string ExitInfo::Text() const {
  // The signal decides first, because code is just -1 for a child that a signal ended.
  if (signal != 0) return "signal: " + SignalName(signal);
  return ExitStatusText(code);
}

Result<std::string> LookPath(const std::string& name) {
  // A name with a slash is returned unchecked, so a missing file shows up later as an exec error.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "";
  // With PATH "/a::/b" and name "x" this tries "/a/x", skips the empty entry, tries "/b/x" and
  // stops as no colon is left. An unset PATH acts as one empty entry, and an empty name skips the
  // loop; both end in the error below.
  while (!name.empty()) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {  // an empty entry would mean ".", which we never search
      std::string candidate = std::string(dir) + "/" + name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Fail("exec: \"" + name + "\": executable file not found in $PATH");
}

struct Process::Impl {
  explicit Impl(pid_t pid) : child(pid) {}
  ~Impl() {
    CloseFd(out_fd);
    CloseFd(err_fd);
    CloseFd(in_fd);
  }
  internal::Child child;
  int out_fd = -1;
  int err_fd = -1;
  int in_fd = -1;
};

// Unlike Spawn, argv[0] is used as the path itself with no PATH search. Descriptors 1 and 2 have
// no file action, so the new program inherits ours.
Result<pid_t> SpawnDetached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return Fail("exec: no command");
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  // A new session separates the child from our process group and controlling terminal, so signals
  // sent to those do not reach it.
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setsigmask(&setup.attr, &empty);
  posix_spawnattr_setsigdefault(&setup.attr, &all);
  std::vector<char*> args = CStrings(argv);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &setup.actions, &setup.attr, args.data(), environ);
  // posix_spawn returns the error number instead of setting errno, so rc is what gets translated.
  if (rc != 0) return Fail("fork/exec " + argv[0] + ": " + ErrnoText(rc));
  return pid;
}

Result<std::unique_ptr<Process>> Process::Spawn(const SpawnOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail("exec: no command");
  auto path = LookPath(opts.argv[0]);
  if (!path) return Fail(path.error());
  // Checked up front for a clear message: both start routes report a bare error number that does
  // not tell a bad folder from a bad program.
  if (!opts.dir.empty()) {
    struct stat st{};
    if (stat(opts.dir.c_str(), &st) != 0) return Fail("chdir " + opts.dir + ": " + ErrnoText(errno));
    if (!S_ISDIR(st.st_mode)) return Fail("chdir " + opts.dir + ": " + ErrnoText(ENOTDIR));
  }

  // Our ends stay close-on-exec; the child's ends become 0/1/2 through dup2.
  int out[2] = {-1, -1}, err[2] = {-1, -1}, in[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {out, err, in}) {
      CloseFd(p[0]);
      CloseFd(p[1]);
    }
  };
  if (pipe2(out, O_CLOEXEC) != 0 || (!opts.merge_stderr && pipe2(err, O_CLOEXEC) != 0) ||
      (opts.stdin_pipe && pipe2(in, O_CLOEXEC) != 0)) {
    // Saved before close_all, whose close calls may change errno.
    int e = errno;
    close_all();
    return Fail("pipe: " + ErrnoText(e));
  }

  std::vector<char*> argv = CStrings(opts.argv);
  std::vector<char*> envp;
  if (opts.env) envp = CStrings(*opts.env);
  char* const* env_ptr = opts.env ? envp.data() : environ;
  pid_t pid = -1;
  // posix_spawn has no file action for a ruleset or a filter, so either one forces the fork route.
  // In both routes the folder changes before exec, so a relative program such as "./tool" is
  // looked up from opts.dir.
  if (opts.landlock_ruleset >= 0 || opts.seccomp_filter != nullptr) {
    Result<pid_t> forked = ForkExec({.path = path->c_str(),
                                     .argv = argv.data(),
                                     .envp = env_ptr,
                                     .dir = opts.dir.empty() ? nullptr : opts.dir.c_str(),
                                     .stdin_fd = opts.stdin_pipe ? in[0] : -1,
                                     .stdout_fd = out[1],
                                     .stderr_fd = opts.merge_stderr ? out[1] : err[1],
                                     .landlock_ruleset = opts.landlock_ruleset,
                                     .seccomp_filter = opts.seccomp_filter,
                                     .report_fd = -1});
    if (!forked) {
      close_all();
      return Fail("fork/exec " + *path + ": " + forked.error().message());
    }
    pid = *forked;
  } else {
    SpawnSetup setup;
    if (opts.stdin_pipe) {
      posix_spawn_file_actions_adddup2(&setup.actions, in[0], 0);
    } else {
      posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    }
    // File actions run in the order they were added. The dup2 steps must precede the closefrom,
    // which would otherwise close the pipe ends before they became 0, 1 and 2.
    posix_spawn_file_actions_adddup2(&setup.actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&setup.actions, opts.merge_stderr ? out[1] : err[1], 2);
    if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, opts.dir.c_str());
    // Descriptors opened elsewhere without close-on-exec must not leak either.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group named after the child's own pid, matching setpgid(0, 0) in
    // RunChild.
    posix_spawnattr_setpgroup(&setup.attr, 0);
    posix_spawnattr_setsigmask(&setup.attr, &empty);
    posix_spawnattr_setsigdefault(&setup.attr, &all);

    int rc = posix_spawn(&pid, path->c_str(), &setup.actions, &setup.attr, argv.data(), env_ptr);
    if (rc != 0) {
      close_all();
      return Fail("fork/exec " + *path + ": " + ErrnoText(rc));
    }
  }

  // The constructor is private, so std::make_unique cannot call it.
  auto proc = std::unique_ptr<Process>(new Process());
  proc->impl_ = std::make_unique<Impl>(pid);
  // While we held a write end ourselves, reading the output would never reach end of file. Holding
  // in[0] would likewise hide from writers that the child had closed its input.
  CloseFd(out[1]);
  CloseFd(err[1]);
  CloseFd(in[0]);
  proc->impl_->out_fd = out[0];
  proc->impl_->err_fd = err[0];
  proc->impl_->in_fd = in[1];
  return proc;
}

Process::~Process() {
  // A child that has already exited is just reaped; one still running is killed first. The pipe
  // ends close afterwards, when impl_ is destroyed.
  if (impl_ && !impl_->child.TryWait()) impl_->child.KillAndWait();
}

pid_t Process::pid() const { return impl_->child.pid(); }
int Process::stdout_fd() const { return impl_->out_fd; }
int Process::stderr_fd() const { return impl_->err_fd; }
int Process::stdin_fd() const { return impl_->in_fd; }
int Process::exit_fd() const { return impl_->child.exit_fd(); }
void Process::CloseStdin() { CloseFd(impl_->in_fd); }
Status Process::WriteStdin(std::string_view data) {
  if (impl_->in_fd < 0) return Fail("write |1: file already closed");
  // A pipe may take part of the data, so the loop drops what was written and offers the rest.
  // Empty data succeeds without a write.
  while (!data.empty()) {
    ssize_t n = WriteNoSigpipe(impl_->in_fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("write |1: " + ErrnoText(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}
Status Process::Signal(int sig) { return impl_->child.SignalGroup(sig); }
void Process::Terminate(std::chrono::milliseconds grace) { impl_->child.Terminate(grace); }
ExitInfo Process::Wait() { return impl_->child.Wait(); }
std::optional<ExitInfo> Process::TryWait() { return impl_->child.TryWait(); }
// A wait of zero turns the timed wait into a plain question.
bool Process::Exited() { return impl_->child.WaitExitFor(std::chrono::milliseconds(0)); }

namespace {

// Output of one pipe kept up to a cap; the rest is read and dropped.
struct CappedSink {
  std::string* text;
  std::size_t cap;
  bool* truncated;
  // Reads what is available; false at end of file or on a read error.
  bool ReadFrom(int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) {
        // Taking the minimum first keeps the unsigned subtraction from wrapping. With cap 10, 8
        // bytes held and 5 read, room is 2, so 2 are kept and truncated is set.
        std::size_t room = cap - std::min(cap, text->size());
        std::size_t keep = std::min(room, static_cast<std::size_t>(n));
        text->append(buf, keep);
        if (keep < static_cast<std::size_t>(n)) *truncated = true;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      // EAGAIN means the pipe is empty for now and stays open. The descriptor must be
      // non-blocking, or this loop would hang in read in place of returning to poll.
      return n < 0 && errno == EAGAIN;
    }
  }
};

}  // namespace

Result<RunOutput> RunProcess(const Context& ctx, const SpawnOptions& spawn, const RunOptions& opts) {
  if (auto err = ctx.Err()) return Fail(*err);
  SpawnOptions so = spawn;
  // Input needs a pipe even if the caller did not ask for one.
  so.stdin_pipe = spawn.stdin_pipe || !opts.input.empty();
  auto spawned = Process::Spawn(so);
  if (!spawned) return Fail(spawned.error());
  Process& proc = **spawned;

  int out_fd = proc.stdout_fd(), err_fd = proc.stderr_fd(), in_fd = proc.stdin_fd();
  for (int fd : {out_fd, err_fd, in_fd}) {
    // Keeps one stream from stalling the others. The child's ends are separate open files, so they
    // remain blocking as programs expect.
    if (fd >= 0) SetNonBlocking(fd);
  }
  std::size_t in_off = 0;
  // Without input the child sees end of file at once, even when the caller asked for a stdin pipe.
  if (opts.input.empty()) proc.CloseStdin();

  // Lets a cancellation interrupt a poll that has no timeout. The callback does nothing but write
  // to it; the loop itself reads ctx and sends the signals.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return Fail("eventfd: " + ErrnoText(errno));
  // Declared before on_cancel, so it is destroyed after it and the callback object is gone before
  // the descriptor closes.
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } wake_closer{wake};
  CancelCallback on_cancel(ctx, [wake] {
    std::uint64_t one = 1;
    (void)!write(wake, &one, sizeof one);
  });

  RunOutput result;
  CappedSink out_sink{&result.out, opts.max_bytes, &result.truncated};
  CappedSink err_sink{&result.err, opts.max_bytes, &result.truncated};
  bool exited = false, canceled = false, kill_pending = false;
  TimePoint drain_until{}, kill_at{};

  for (;;) {
    TimePoint now = Clock::now();
    if (!canceled && !exited && ctx.Done()) {  // a child that exited on its own is not cancelled
      canceled = true;
      (void)proc.Signal(SIGINT);
      kill_at = now + opts.grace;
      kill_pending = true;
    }
    if (kill_pending && now >= kill_at) {
      (void)proc.Signal(SIGKILL);
      // Cleared after one SIGKILL. Left set, the past deadline would make every later poll return
      // at once.
      kill_pending = false;
    }
    // Without an exit descriptor there is nothing to poll for, so the child is checked on each
    // pass and the timeout below is held to 10 ms.
    if (!exited && proc.exit_fd() < 0) {
      if (auto info = proc.TryWait()) {
        exited = true;
        result.exit = *info;
        drain_until = now + opts.drain_grace;
      }
    }
    bool pipes_open = out_fd >= 0 || err_fd >= 0;
    // After exit, reading goes on until both pipes end or the drain time is up. A background
    // grandchild holding a pipe thus delays the result by about drain_grace, 200 ms by default.
    if (exited && (!pipes_open || now >= drain_until)) break;

    std::vector<pollfd> fds;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds.push_back(pollfd{fd, events, 0});
    };
    watch(out_fd, POLLIN);
    watch(err_fd, POLLIN);
    watch(proc.stdin_fd(), POLLOUT);
    // Stays readable after the exit, so watching it any longer would keep poll from sleeping.
    if (!exited) watch(proc.exit_fd(), POLLIN);
    if (!canceled) watch(wake, POLLIN);

    int timeout_ms = -1;
    auto until = [&](TimePoint t) {
      // Rounds up so that 0.3 ms left becomes 1 and not 0, which would spin. A past deadline gives
      // 0, and the nearest of several deadlines wins; -1 remains when there is none.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
      int v = static_cast<int>(std::max<decltype(ms)>(0, ms));
      timeout_ms = timeout_ms < 0 ? v : std::min(timeout_ms, v);
    };
    if (exited) until(drain_until);
    if (kill_pending) until(kill_at);
    if (!exited && proc.exit_fd() < 0) until(now + std::chrono::milliseconds(10));

    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno != EINTR) return Fail("poll: " + ErrnoText(errno));
    if (n <= 0) continue;

    for (const pollfd& p : fds) {
      // Any event counts, not just the requested ones: a hangup may come without POLLIN, and the
      // read is what turns it into end of file.
      if (p.revents == 0) continue;
      if (p.fd == out_fd) {
        if (!out_sink.ReadFrom(out_fd)) CloseFd(out_fd);
      } else if (p.fd == err_fd) {
        if (!err_sink.ReadFrom(err_fd)) CloseFd(err_fd);
      } else if (p.fd == proc.stdin_fd()) {
        ssize_t w = WriteNoSigpipe(p.fd, opts.input.data() + in_off, opts.input.size() - in_off);
        // A pipe can accept less than offered. If 65536 of 100000 bytes go in, in_off becomes
        // 65536 and the next writable event continues from there.
        if (w > 0) in_off += static_cast<std::size_t>(w);
        // A child that stops reading its input is no error for the run; feeding ends and output is
        // still collected.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off == opts.input.size()) proc.CloseStdin();
      } else if (p.fd == wake) {
        std::uint64_t v;
        (void)!read(wake, &v, sizeof v);
      } else if (p.fd == proc.exit_fd()) {
        exited = true;
        result.exit = proc.Wait();
        // Reads the clock again because poll may have slept long past now, which would use up the
        // drain time before it began.
        drain_until = Clock::now() + opts.drain_grace;
        proc.CloseStdin();
      }
    }
  }
  CloseFd(out_fd);
  CloseFd(err_fd);
  // Cancellation wins even if the child answered SIGINT by exiting with status 0.
  if (canceled) return Fail(*ctx.Err());
  return result;
}

Status ReadLines(int fd, std::size_t max_line, const std::function<void(std::string_view)>& on_line) {
  // One splitter serves the whole stream because a line may be spread over several reads.
  LineSplitter lines(max_line, [&](std::string_view line, bool) { on_line(line); });
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // Also serves non-blocking descriptors: it sleeps until there is something to read and tries
      // again.
      if (errno == EAGAIN) {
        pollfd p{fd, POLLIN, 0};
        poll(&p, 1, -1);
        continue;
      }
      return Fail("read lines: " + ErrnoText(errno));
    }
    lines.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  // Reached at end of file alone; a read error returns above without it.
  lines.Finish();
  return Ok();
}

}  // namespace quillo::base
