/*
 * Runs a program on a new pseudo-terminal and gives its owner the master side to read and write.
 * Pty::Start prepares the terminal, forks, and waits on a status pipe to learn whether the child
 * got as far as exec. The child makes the slave its controlling terminal and its three standard
 * streams, then becomes the program. The resulting Impl pairs the child with the master
 * descriptor, which turns to -1 on Close and makes later Read, Write and Resize calls fail.
 */
#include "base/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/child.h"
#include "base/errno_text.h"

namespace quillo::base {

namespace {

using internal::CStrings;

// What the child reports through the status pipe when it cannot exec.
struct StartFailure {
  // Lets the parent name the step that failed, so a bad folder is not reported as a bad program.
  int stage;  // kChdir or kExec
  int err;
};
constexpr int kChdir = 1;
constexpr int kExec = 2;

[[noreturn]] void ChildFail(int status_fd, int stage) {
  // Copies errno before write can alter it. The struct is far smaller than PIPE_BUF, so it reaches
  // the parent whole or not at all.
  StartFailure f{stage, errno};
  (void)!write(status_fd, &f, sizeof f);
  _exit(127);
}

// Runs in the forked child: only async-signal-safe calls from here to exec.
[[noreturn]] void ExecChild(int slave, int status_fd, const char* path, const char* dir, char* const* argv,
                            char* const* envp) {
  // Must come before TIOCSCTTY, since just a session leader can acquire a controlling terminal. It
  // also gives the child a process group of its own.
  setsid();
  ioctl(slave, TIOCSCTTY, 0);
  // The copies made by dup2 lack close-on-exec, so they survive exec while the original slave
  // descriptor does not.
  for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // fails harmlessly for KILL/STOP

  if (dir[0] != '\0' && chdir(dir) != 0) ChildFail(status_fd, kChdir);
  // Whatever a library opened without close-on-exec stops at exec too; the status pipe
  // is already close-on-exec, so nothing is closed before exec can report a failure.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  // path is the file to run, while argv[0] may be a different name taken from arg0.
  execve(path, argv, envp);
  ChildFail(status_fd, kExec);
}

}  // namespace

struct Pty::Impl {
  Impl(pid_t pid, int master) : child(pid), master(master) {}
  internal::Child child;
  std::atomic<int> master;
};

Result<std::unique_ptr<Pty>> Pty::Start(const PtyOptions& opts) {
  if (opts.argv.empty() || opts.argv[0].empty()) return Fail("exec: no command");
  auto path = LookPath(opts.argv[0]);
  if (!path) return Fail(path.error());

  // posix_openpt with O_CLOEXEC rather than forkpty: the master is never open without
  // close-on-exec, even for a moment another thread could spawn in.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return Fail("open pty: " + ErrnoText(errno));
  // errno is passed as an argument, so it is read before close(master) can overwrite it.
  auto fail = [&](const std::string& what, int err) {
    close(master);
    return Fail(what + ": " + ErrnoText(err));
  };
  char slave_name[128];
  // The slave cannot be opened until it is unlocked, so this precedes the open below.
  if (grantpt(master) != 0 || unlockpt(master) != 0) return fail("open pty", errno);
  if (ptsname_r(master, slave_name, sizeof slave_name) != 0) return fail("open pty", errno);
  // O_NOCTTY keeps the terminal from becoming ours; the child claims it after setsid.
  int slave = open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) return fail("open pty", errno);
  winsize ws{};
  // Set before fork so the program finds the right size from its first moment. Non-positive values
  // fall back one by one: cols 0 with rows 50 gives 80 by 50.
  ws.ws_col = static_cast<unsigned short>(opts.cols > 0 ? opts.cols : 80);
  ws.ws_row = static_cast<unsigned short>(opts.rows > 0 ? opts.rows : 24);
  ioctl(master, TIOCSWINSZ, &ws);

  int status[2];
  if (pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    close(slave);
    return fail("pipe", e);
  }

  // Everything the child needs is built before fork: it must not allocate.
  std::vector<std::string> args = opts.argv;
  // Changes the name the program sees, not the file: path was already resolved from opts.argv[0].
  if (!opts.arg0.empty()) args[0] = opts.arg0;
  std::vector<char*> argv = CStrings(args);
  std::vector<char*> envp = CStrings(opts.env);

  pid_t pid = fork();
  if (pid == 0) ExecChild(slave, status[1], path->c_str(), opts.dir.c_str(), argv.data(), envp.data());
  int fork_err = errno;
  // With our slave copy open, Read would never see the terminal's end. Our status[1] would
  // likewise keep the read below from ending after a successful exec.
  close(slave);
  close(status[1]);
  if (pid < 0) {
    close(status[0]);
    return fail("fork", fork_err);
  }

  StartFailure failure{};
  ssize_t n;
  do {
    n = read(status[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  close(status[0]);
  // A full record means the child failed before exec, so it is reaped here. After a successful
  // exec the pipe closes empty and n is 0.
  if (n == static_cast<ssize_t>(sizeof failure)) {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (failure.stage == kChdir) return fail("chdir " + opts.dir, failure.err);
    return fail("fork/exec " + *path, failure.err);
  }

  auto pty = std::unique_ptr<Pty>(new Pty());
  pty->impl_ = std::make_unique<Impl>(pid, master);
  return pty;
}

Pty::~Pty() {
  if (!impl_) return;
  // Closing the master first hangs up the terminal; a child that is still running after that is
  // killed and reaped.
  Close();
  if (!impl_->child.TryWait()) impl_->child.KillAndWait();
}

pid_t Pty::pid() const { return impl_->child.pid(); }
int Pty::master_fd() const { return impl_->master.load(); }

Result<std::size_t> Pty::Read(char* buf, std::size_t n) {
  int fd = impl_->master.load();
  if (fd < 0) return Fail("pty read: closed");
  for (;;) {
    ssize_t r = read(fd, buf, n);
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno == EINTR) continue;
    if (errno == EIO) return 0;  // every slave descriptor closed: the child side is gone
    if (errno == EAGAIN) {
      pollfd p{fd, POLLIN, 0};
      poll(&p, 1, -1);
      continue;
    }
    return Fail("pty read: " + ErrnoText(errno));
  }
}

Status Pty::Write(std::string_view data) {
  int fd = impl_->master.load();
  if (fd < 0) return Fail("pty write: closed");
  while (!data.empty()) {
    ssize_t w = write(fd, data.data(), data.size());
    if (w > 0) {
      data.remove_prefix(static_cast<std::size_t>(w));
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      poll(&p, 1, -1);
      continue;
    }
    // A write of 0 bytes sets no errno and would loop forever if retried, so it is reported as
    // EIO.
    return Fail("pty write: " + ErrnoText(w < 0 ? errno : EIO));
  }
  return Ok();
}

Status Pty::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0) return Ok();
  int fd = impl_->master.load();
  if (fd < 0) return Fail("pty resize: closed");
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  // When the size changes, the kernel sends SIGWINCH to the terminal's foreground group, so the
  // program learns of it without further help.
  if (ioctl(fd, TIOCSWINSZ, &ws) != 0) return Fail("pty resize: " + ErrnoText(errno));
  return Ok();
}

Status Pty::Signal(int sig) { return impl_->child.SignalGroup(sig); }
ExitInfo Pty::Wait() { return impl_->child.Wait(); }
std::optional<ExitInfo> Pty::TryWait() { return impl_->child.TryWait(); }

void Pty::Close() {
  // The swap hands the descriptor to one caller alone. The destructor can therefore call Close
  // after an explicit one without closing a reused number.
  int fd = impl_->master.exchange(-1);
  if (fd >= 0) close(fd);
}

}  // namespace quillo::base
