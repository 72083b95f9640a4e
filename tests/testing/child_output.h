// Reading a child's first words: what a test server prints once it listens.
//
// Thread safety: a plain function; one reader per descriptor.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace quillo::testing {

// Reads `fd` until `enough` holds for what was read, the output ends or `limit` passes;
// returns what was read.
inline std::string ReadUntil(int fd, const std::function<bool(std::string_view)>& enough, std::chrono::milliseconds limit) {
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!enough(got)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace quillo::testing
