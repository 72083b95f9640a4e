// The SOCKS5 handshake and request a local client sends to a SOCKS tunnel.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "sshconn/socks5.h"

namespace socks5 = quillo::sshconn::socks5;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto read = [&](char* buf, std::size_t n) {
    if (n > in.size()) return false;
    std::memcpy(buf, in.data(), n);
    in.remove_prefix(n);
    return true;
  };
  std::size_t written = 0;
  auto write = [&](std::string_view out) {
    written += out.size();
    return true;
  };
  if (!socks5::Handshake(read, write)) return 0;
  socks5::Request req = socks5::ReadRequest(read, write);
  if (req.target) {
    // A target is "host:port" or "[host]:port" with a port in range.
    std::size_t colon = req.target->rfind(':');
    if (colon == std::string::npos || colon + 1 == req.target->size()) __builtin_trap();
  }
  return 0;
}
