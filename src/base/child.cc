#include "base/child.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/errno_text.h"

namespace quillo::base::internal {

ExitInfo ExitFromStatus(int status) {
  ExitInfo info;
  if (WIFEXITED(status)) {
    info.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    info.signal = WTERMSIG(status);
  }
  return info;
}

std::vector<char*> CStrings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (const auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The raw syscall: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++. A pidfd is close-on-exec.
Child::Child(pid_t pid) : pid_(pid) { pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

Child::~Child() {
  if (pidfd_ >= 0) close(pidfd_);
}

Status Child::SignalGroup(int sig) {
  MutexLock lock(&mu_);
  if (exit_) return Fail("process already finished");
  if (kill(-pid_, sig) != 0) return Fail("signal process group: " + ErrnoText(errno));
  return Ok();
}

// Whether the child has exited, without reaping it; timeout_ms < 0 waits for ever.
bool Child::Exited(int timeout_ms) {
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    for (;;) {
      int n = poll(&p, 1, timeout_ms);
      if (n >= 0) return n > 0;
      if (errno != EINTR) return false;
    }
  }
  // No pidfd: look every few milliseconds.
  auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    siginfo_t info{};
    int r = waitid(P_PID, pid_, &info, WEXITED | WNOWAIT | WNOHANG);
    if (r == 0 && info.si_pid == pid_) return true;
    if (r != 0 && errno == ECHILD) return true;  // reaped already
    if (timeout_ms >= 0 && Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::optional<ExitInfo> Child::ReapLocked(bool block) {
  if (exit_) return exit_;
  int status = 0;
  for (;;) {
    pid_t r = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == pid_) {
      exit_ = ExitFromStatus(status);
      return exit_;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // ECHILD: someone else reaped it (SIGCHLD ignored); the status is lost.
    exit_ = ExitInfo{};
    return exit_;
  }
}

ExitInfo Child::Wait() {
  {
    MutexLock lock(&mu_);
    if (exit_) return *exit_;
  }
  Exited(-1);  // block without the lock so Signal stays usable meanwhile
  MutexLock lock(&mu_);
  return *ReapLocked(true);
}

std::optional<ExitInfo> Child::TryWait() {
  MutexLock lock(&mu_);
  return ReapLocked(false);
}

bool Child::WaitExitFor(std::chrono::milliseconds d) {
  {
    MutexLock lock(&mu_);
    if (exit_) return true;
  }
  return Exited(static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, d.count())));
}

void Child::Terminate(std::chrono::milliseconds grace) {
  if (!SignalGroup(SIGINT)) return;  // already reaped
  if (!WaitExitFor(grace)) (void)SignalGroup(SIGKILL);
}

ExitInfo Child::KillAndWait() {
  (void)SignalGroup(SIGKILL);
  return Wait();
}

}  // namespace quillo::base::internal
