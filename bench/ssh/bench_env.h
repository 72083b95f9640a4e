// What the SSH benchmarks share: the test sshd's settings from the environment, the cipher
// a connection agreed on (read from the server's log, so OpenSSH's client can be given the
// same one) and a key login to the test user.
//
// Thread safety: plain functions; call from the benchmark's main thread.
#pragma once

#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "sshconn/spec.h"
#include "testing/env.h"

namespace quillo::bench {

using testing::EnvOr;

// The variable's value, or "" when it is unset.
inline std::string Env(const char* name) { return EnvOr(name); }

// The last line of the file at `path` that holds `needle`.
inline std::string LastMatch(const std::string& path, const std::string& needle) {
  std::ifstream in(path);
  std::string line, last;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) last = line;
  }
  return last;
}

// The cipher of the last connection the test sshd logged, in one direction
// ("client->server" or "server->client").
inline std::string LoggedCipher(const std::string& direction) {
  std::string kex = LastMatch(Env("QUILLO_TEST_SSH_LOG"), "kex: " + direction + " cipher: ");
  std::string cipher = kex.substr(kex.find("cipher: ") + 8);
  return cipher.substr(0, cipher.find(' '));
}

// User and system time of this process (RUSAGE_SELF), or of its waited-for children
// (RUSAGE_CHILDREN).
inline double CpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A key login to the test user.
inline sshconn::Spec KeySpec() {
  sshconn::Spec spec;
  spec.host = Env("QUILLO_TEST_SSH_HOST");
  spec.port = std::atoi(Env("QUILLO_TEST_SSH_PORT").c_str());
  spec.user = Env("QUILLO_TEST_SSH_USER");
  spec.auth_mode = "key";
  std::ifstream key(Env("QUILLO_TEST_SSH_KEY"));
  spec.private_key.assign(std::istreambuf_iterator<char>(key), {});
  return spec;
}

}  // namespace quillo::bench
