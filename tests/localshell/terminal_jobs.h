// Background jobs typed into a terminal, of the kinds its end must take along: a plain
// job, one that ignores SIGHUP, and a web server holding a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testing/proc_counts.h"

namespace quillo::localshell::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Whether something accepts connections on 127.0.0.1:port.
inline bool Listening(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// The line to type; the shell prints each job's pid after "JOB<n>=" and then "JOBS-STARTED".
inline std::string JobsCommand(int port) {
  return "sleep 8881 & echo JOB1=$!; sh -c 'trap \"\" HUP; exec sleep 8882' & echo JOB2=$!; "
         "python3 -m http.server --bind 127.0.0.1 " +
         std::to_string(port) + " >/dev/null 2>&1 & echo JOB3=$!; echo JOBS-$((6*7))\n";
}
inline constexpr const char* kJobsStarted = "JOBS-42";

// The pids printed by JobsCommand (the last of each, so the echoed command line is skipped).
inline std::vector<pid_t> JobPids(const std::string& output) {
  std::vector<pid_t> out;
  for (const char* name : {"JOB1=", "JOB2=", "JOB3="}) {
    auto at = output.rfind(name);
    if (at == std::string::npos) continue;
    out.push_back(static_cast<pid_t>(std::atol(output.c_str() + at + 5)));
  }
  return out;
}

// Gone, or a zombie waiting for whoever inherited it.
inline bool Ended(pid_t pid) {
  std::vector<std::string> f = ::quillo::testing::ProcStatFields(pid);
  return f.empty() || f[0] == "Z";
}

}  // namespace quillo::localshell::testing
