// State a spawned child must not inherit, set up for the life of one object.
//
// While it lives, the calling thread blocks SIGUSR1, the process ignores SIGUSR2, and one
// descriptor is open without close-on-exec. A child started meanwhile should still show an
// empty signal mask, no ignored signals and only descriptors 0, 1 and 2.
//
// Thread safety: changes process-wide state; use from one test thread at a time.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace quillo::testing {

class DirtyChildState {
 public:
  DirtyChildState() {
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &old_mask_);
    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGUSR2, &ignore, &old_usr2_);
    leaky_fd_ = open("/dev/null", O_RDONLY);
  }
  ~DirtyChildState() {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGUSR2, &old_usr2_, nullptr);
    if (leaky_fd_ >= 0) close(leaky_fd_);
  }
  DirtyChildState(const DirtyChildState&) = delete;
  DirtyChildState& operator=(const DirtyChildState&) = delete;

 private:
  sigset_t old_mask_;
  struct sigaction old_usr2_{};
  int leaky_fd_ = -1;
};

// What grep -E '^Sig(Blk|Ign)' /proc/self/status prints for a clean child.
inline constexpr const char* kCleanSignalState = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n";

}  // namespace quillo::testing
