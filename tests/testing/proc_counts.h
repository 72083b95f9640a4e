// What a process holds, read from /proc: its threads, open descriptors and live child
// processes. Tests take it before and after some work and wait until it is back.
//
// Stateless; call from any thread.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/wait.h"

namespace quillo::testing {

struct ProcCounts {
  int threads = 0;
  int fds = 0;
  int children = 0;

  bool operator==(const ProcCounts&) const = default;
  // Nothing more than `base` in any count.
  bool AtMost(const ProcCounts& base) const {
    return threads <= base.threads && fds <= base.fds && children <= base.children;
  }
};

inline std::ostream& operator<<(std::ostream& os, const ProcCounts& c) {
  return os << "{threads " << c.threads << ", fds " << c.fds << ", children " << c.children << "}";
}

// The fields of /proc/<pid>/stat after the command name (which may hold spaces and
// parentheses): state, ppid, pgrp, session, …; empty when the process is gone.
inline std::vector<std::string> ProcStatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  std::vector<std::string> out;
  auto close = line.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) out.push_back(f);
  return out;
}

// Live (not zombie) processes whose parent is `pid`.
inline std::vector<pid_t> LiveChildren(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t p = static_cast<pid_t>(std::stol(name));
    std::vector<std::string> f = ProcStatFields(p);
    if (f.size() > 1 && f[0] != "Z" && std::stol(f[1]) == pid) out.push_back(p);
  }
  return out;
}

inline int CountEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    n++;
  }
  return n;
}

inline ProcCounts CountsOf(pid_t pid = getpid()) {
  const std::string base = "/proc/" + std::to_string(pid);
  ProcCounts c;
  c.threads = CountEntries(base + "/task");
  c.fds = CountEntries(base + "/fd");
  c.children = static_cast<int>(LiveChildren(pid).size());
  return c;
}

// Waits until `pid` holds no more than `base` in every count; the last counts seen.
inline bool WaitCountsBack(const ProcCounts& base, pid_t pid = getpid(), ProcCounts* last = nullptr,
                           std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  ProcCounts now;
  bool ok = WaitFor(
      [&] {
        now = CountsOf(pid);
        return now.AtMost(base);
      },
      limit, std::chrono::milliseconds(50));
  if (last != nullptr) *last = now;
  return ok;
}

}  // namespace quillo::testing
