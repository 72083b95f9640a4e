// The end of a terminal for what ran on it. Interactive shells put each job in a process
// group of its own, so a signal to the shell's group alone leaves the jobs running; they
// all stay in the terminal's session, though, whose id is the shell's pid.
//
// Thread safety: free functions; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace quillo::localshell {

// Live (not zombie) processes of session `sid`, its leader included.
std::vector<pid_t> SessionProcesses(pid_t sid);

// Hangs the session up as a closed terminal would: SIGHUP (and SIGCONT, for stopped jobs)
// to each of its processes, then SIGKILL to what is still there after `grace`. The caller
// must know the session is still its own: its leader not yet reaped, or members left.
void HangUpSession(pid_t sid, std::chrono::milliseconds grace);

}  // namespace quillo::localshell
