/*
 * Runs a shell command either to completion with its output collected, or as a stream of lines.
 * The collecting path leaves the process to base::RunProcess and sorts the outcome into a context
 * error, a time-out or the command's own failure. The streaming path gives each output pipe a
 * reader thread, while the calling thread waits for exit or cancellation. One eventfd wakes that
 * wait and another ends the readers, which are joined before the return because they borrow the
 * function's locals.
 */
#include "localshell/run_local.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/lines.h"
#include "base/mutex.h"
#include "base/process.h"
#include "localshell/environ.h"

namespace quillo::localshell {

const base::Error kLocalCommandTimedOut("local command timed out");

namespace {

// Output a one-shot command may collect: far above any listing docker prints.
constexpr std::size_t kMaxOutput = 256u << 20;
// How long the readers of a stream get, after the command has exited, to reach end of
// file (a grandchild still holding a pipe must not keep the stream open).
constexpr auto kStreamDrain = std::chrono::milliseconds(500);

// The command is a single argument of -c, so sh itself parses quotes, pipes and variables; nothing
// is escaped here.
base::SpawnOptions ShellCommand(const std::string& command) {
  base::SpawnOptions so;
  so.argv = {"/bin/sh", "-c", command};
  so.env = Environ();
  return so;
}

std::optional<base::Error> ExitFailure(const base::ExitInfo& exit) {
  if (exit.code == 0 && exit.signal == 0) return std::nullopt;
  return base::Error(exit.Text());
}

// Wakes every reader at once; stays readable once set.
struct EventFd {
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~EventFd() {
    if (fd >= 0) close(fd);
  }
  void Set() const {
    std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
};

}  // namespace

base::Result<std::string> RunLocal(const base::Context& parent, const std::string& command,
                                   std::chrono::milliseconds timeout, sshconn::RunError* failure) {
  base::Context ctx = parent.WithTimeout(timeout);
  base::RunOptions opts;
  opts.max_bytes = kMaxOutput;
  opts.grace = std::chrono::milliseconds(0);  // a timed-out or cancelled command is killed at once
  auto out = base::RunProcess(ctx, ShellCommand(command), opts);
  if (!out) {
    // The parent is asked first because its end also ends the derived context. With a 10 s timeout
    // and a parent cancelled after 2 s, the caller gets the parent's error, not the time-out.
    if (auto err = parent.Err()) return base::Fail(*err);
    if (base::Is(out.error(), base::kDeadlineExceeded)) return base::Fail(kLocalCommandTimedOut);
    return base::Fail(out.error());
  }
  if (std::optional<base::Error> err = ExitFailure(out->exit)) {
    sshconn::RunError run_error(*err, std::move(out->err));
    // Only a command that ran and failed fills this record; a time-out or a failed start leaves
    // the caller's object as it was.
    if (failure != nullptr) *failure = run_error;
    return base::Fail(run_error.ToError());
  }
  return std::move(out->out);
}

base::Result<std::string> RunLocal(const std::string& command, std::chrono::milliseconds timeout,
                                   sshconn::RunError* failure) {
  return RunLocal(base::Context::Background(), command, timeout, failure);
}

base::Status RunStream(const base::Context& ctx, const std::string& command,
                       const std::function<void(std::string_view line)>& on_line) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  EventFd stop, wake;
  if (stop.fd < 0 || wake.fd < 0) return base::Fail("eventfd: " + std::string(strerror(errno)));
  auto spawned = base::Process::Spawn(ShellCommand(command));
  if (!spawned) return base::Fail(spawned.error());
  base::Process& proc = **spawned;

  base::Mutex mu;
  base::CondVar cv;
  int readers_left = 0;
  auto read_all = [&](int fd) {
    base::LineSplitter lines(kMaxStreamLine, [&](std::string_view line, bool) {
      std::string_view trimmed = base::TrimSpace(line);
      if (!trimmed.empty()) on_line(trimmed);
    });
    char buf[65536];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop.fd, POLLIN, 0}};
      if (poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The pipe is looked at before the stop signal, so output already waiting is still read
      // after stop is set. A hang-up without data counts too: read then returns 0 and ends the
      // loop.
      if (p[0].revents != 0) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        lines.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
        continue;
      }
      if (p[1].revents != 0) break;
    }
    lines.Finish();
    base::MutexLock lock(&mu);
    --readers_left;
    cv.SignalAll();
  };
  std::vector<std::thread> readers;
  for (int fd : {proc.stdout_fd(), proc.stderr_fd()}) {
    if (fd < 0) continue;
    {
      base::MutexLock lock(&mu);
      // Counted before the thread exists, so a reader that ends at once takes the count from 1 to
      // 0, never below zero.
      ++readers_left;
    }
    readers.emplace_back(read_all, fd);
  }
  auto finish_readers = [&](std::chrono::milliseconds grace) {
    {
      base::MutexLock lock(&mu);
      (void)cv.WaitFor(&mu, grace, [&] {
        mu.AssertHeld();
        return readers_left == 0;
      });
    }
    stop.Set();
    for (std::thread& t : readers) t.join();
  };

  base::CancelCallback on_cancel(ctx, [&wake] { wake.Set(); });
  std::optional<base::ExitInfo> exit;
  while (!exit && !ctx.Done()) {
    pollfd p[2] = {{proc.exit_fd(), POLLIN, 0}, {wake.fd, POLLIN, 0}};
    int exit_fd = proc.exit_fd();
    // Without an exit descriptor only the wake is polled, for 10 ms a turn, so TryWait notices the
    // exit by repeated asking.
    int n = exit_fd >= 0 ? poll(p, 2, -1) : poll(&p[1], 1, 10);
    if (n < 0 && errno != EINTR) break;
    // Asked after a cancel wake too: a command that has already ended reports its own exit, not
    // the context's error.
    exit = proc.TryWait();
  }
  if (!exit) {
    (void)proc.Signal(SIGKILL);
    proc.Wait();
    finish_readers(std::chrono::milliseconds(0));
    // A failed poll also leads here with the context still live; kCanceled stands in for its
    // missing error.
    return base::Fail(ctx.Err().value_or(base::kCanceled));
  }
  finish_readers(kStreamDrain);
  if (std::optional<base::Error> err = ExitFailure(*exit)) return base::Fail(*err);
  return base::Ok();
}

}  // namespace quillo::localshell
