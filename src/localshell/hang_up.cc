#include "localshell/hang_up.h"

#include <dirent.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace quillo::localshell {
namespace {

// The state and session of process `pid` from /proc/<pid>/stat; false when it is gone.
bool ReadStat(pid_t pid, char* state, pid_t* sid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[1024];
  bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return false;
  // The command name sits in parentheses and may hold anything, ')' too: skip to the last.
  const char* close = std::strrchr(line, ')');
  int ppid = 0, pgrp = 0, session = 0;
  if (close == nullptr || std::sscanf(close + 1, " %c %d %d %d", state, &ppid, &pgrp, &session) != 4) return false;
  *sid = session;
  return true;
}

}  // namespace

std::vector<pid_t> SessionProcesses(pid_t sid) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || end == e->d_name || *end != '\0') continue;
    char state = 0;
    pid_t session = 0;
    if (ReadStat(static_cast<pid_t>(pid), &state, &session) && session == sid && state != 'Z') {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(proc);
  return out;
}

void HangUpSession(pid_t sid, std::chrono::milliseconds grace) {
  if (sid <= 1) return;
  for (pid_t p : SessionProcesses(sid)) {
    kill(p, SIGHUP);
    kill(p, SIGCONT);
  }
  // While any member lives the session id cannot be handed to another process, so what
  // the sweeps find still belongs to this terminal.
  const auto until = std::chrono::steady_clock::now() + grace;
  std::vector<pid_t> left = SessionProcesses(sid);
  while (!left.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = SessionProcesses(sid);
  }
  for (pid_t p : left) kill(p, SIGKILL);
}

}  // namespace quillo::localshell
