#include "localshell/pty_run.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>
#include <utility>

#include "localshell/hang_up.h"

namespace quillo::localshell {
namespace {

// How long the processes of a closed terminal get to end on their hang-up before they are
// killed.
constexpr std::chrono::milliseconds kHangUpGrace{500};

constexpr std::size_t kChunk = 32768;
// After the child has exited, output is drained until the pty stays quiet this long (a
// background grandchild may keep the terminal open and writing) or the cap is reached.
constexpr std::chrono::milliseconds kDrainQuiet{100};
constexpr std::chrono::milliseconds kDrainCap{2000};

// The run whose task this thread is, so WaitDone from a callback does not wait for itself.
thread_local const PtyRun* current_run = nullptr;

}  // namespace

base::Result<std::shared_ptr<PtyRun>> PtyRun::Start(const base::PtyOptions& opts, OutputFn on_output, ExitFn on_exit) {
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return base::Fail(std::string("eventfd: ") + std::strerror(errno));
  auto pty = base::Pty::Start(opts);
  if (!pty) {
    ::close(wake);
    return base::Fail(pty.error());
  }
  std::shared_ptr<PtyRun> run(
      new PtyRun(std::shared_ptr<base::Pty>(std::move(*pty)), wake, std::move(on_output), std::move(on_exit)));
  // The run keeps itself alive until both tasks have ended.
  std::thread([run] { run->WaitLoop(); }).detach();
  return run;
}

PtyRun::PtyRun(std::shared_ptr<base::Pty> pty, int wake_fd, OutputFn on_output, ExitFn on_exit)
    : pty_(std::move(pty)), wake_fd_(wake_fd), on_output_(std::move(on_output)), on_exit_(std::move(on_exit)) {}

PtyRun::~PtyRun() { ::close(wake_fd_); }

void PtyRun::Wake(Mode mode) {
  Mode cur = mode_.load();
  // Stop wins over drain; nothing goes back to running.
  while (static_cast<int>(cur) < static_cast<int>(mode) && !mode_.compare_exchange_weak(cur, mode)) {
  }
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void PtyRun::Stop() { Wake(Mode::kStop); }

void PtyRun::SetPaused(bool paused) {
  paused_ = paused;
  Wake(Mode::kRun);  // changes no mode, only wakes the reader to look again
}

// The pty refuses signals once the child is reaped, so a reused pid is never hit.
void PtyRun::Kill() { (void)pty_->Signal(SIGKILL); }

void PtyRun::Terminate(std::chrono::milliseconds wait) {
  Stop();
  // The child leads its own session; a signal it takes proves it not reaped yet, so the
  // session is still this terminal's.
  if (pty_->Signal(SIGHUP)) HangUpSession(pty_->pid(), kHangUpGrace);
  Kill();
  WaitDone(wait);
}

bool PtyRun::WaitDone(std::chrono::milliseconds timeout) {
  if (current_run == this) return true;
  base::MutexLock lock(&mu_);
  return done_cv_.WaitFor(&mu_, timeout, [this] {
    mu_.AssertHeld();
    return done_;
  });
}

void PtyRun::WaitLoop() {
  current_run = this;
  std::thread reader([this] {
    current_run = this;
    ReadLoop();
  });
  base::ExitInfo exit = pty_->Wait();
  Wake(Mode::kDrain);
  reader.join();
  on_exit_(exit);
  // Drop the callbacks: they may hold the owner, which holds this run.
  on_output_ = nullptr;
  on_exit_ = nullptr;
  base::MutexLock lock(&mu_);
  done_ = true;
  done_cv_.SignalAll();
}

void PtyRun::ReadLoop() {
  std::string buf(kChunk, '\0');
  const int master = pty_->master_fd();
  std::chrono::steady_clock::time_point drain_until{}, quiet_until{}, paused_at{};
  bool draining = false;
  bool was_paused = false;
  for (;;) {
    const bool paused = paused_.load();
    if (paused != was_paused) {
      auto now = std::chrono::steady_clock::now();
      if (paused) {
        paused_at = now;
      } else if (draining) {
        // The child's last output waited for the page; that wait is not the pty's quiet.
        drain_until += now - paused_at;
        quiet_until = now + kDrainQuiet;
      }
      was_paused = paused;
    }
    int timeout = -1;
    if (draining && !paused) {
      auto now = std::chrono::steady_clock::now();
      auto end = std::min(drain_until, quiet_until);
      if (now >= end) return;
      timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - now).count());
    }
    // While paused only the wake-up is watched: a hung-up master would report at once.
    struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {master, POLLIN, 0}};
    int n = ::poll(fds, paused ? 1 : 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      [[maybe_unused]] ssize_t r = ::read(wake_fd_, &count, sizeof count);
      Mode mode = mode_.load();
      if (mode == Mode::kStop) return;
      if (mode == Mode::kDrain && !draining) {
        draining = true;
        auto now = std::chrono::steady_clock::now();
        drain_until = now + kDrainCap;
        quiet_until = now + kDrainQuiet;
        if (paused) paused_at = now;
      }
    }
    if (!paused && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      auto got = pty_->Read(buf.data(), buf.size());
      if (!got || *got == 0) return;
      if (mode_.load() == Mode::kStop) return;
      on_output_(std::string_view(buf.data(), *got));
      if (draining) quiet_until = std::chrono::steady_clock::now() + kDrainQuiet;
    }
  }
}

}  // namespace quillo::localshell
