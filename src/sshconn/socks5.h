// The server side of a SOCKS version 5 handshake, as the SOCKS tunnel speaks it: no
// authentication only, CONNECT only, IPv4, domain-name and IPv6 targets. It works on two
// byte functions so it can be driven by a socket or by a test's bytes.
//
// Thread safety: stateless functions; the byte functions run on the caller's thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::sshconn::socks5 {

// Reads exactly `n` bytes into `buf`; false when the stream failed or ended first.
using ReadExactly = std::function<bool(char* buf, std::size_t n)>;
// Writes all of `data`; false on failure.
using WriteAll = std::function<bool(std::string_view data)>;

enum class ReplyCode : std::uint8_t {
  kSucceeded = 0x00,
  kGeneralFailure = 0x01,
  kHostUnreachable = 0x04,
  kCommandNotSupported = 0x07,
  kAddressTypeNotSupported = 0x08,
};

// 10 bytes: version 5, the code, 0, address type IPv4, bound address and port all zero.
std::string Reply(ReplyCode code);

// The method negotiation. Success has sent 05 00; "no acceptable auth method" has sent
// 05 FF; a bad version or a failed read sent nothing. The caller closes on any error.
base::Status Handshake(const ReadExactly& read, const WriteAll& write);

struct Request {
  // "host:port", or "[host]:port" when the host holds a colon.
  base::Result<std::string> target;
  // The request step already sent its own reply (07 or 08); the caller must send none.
  bool replied = false;
};

// Reads one request after the handshake.
Request ReadRequest(const ReadExactly& read, const WriteAll& write);

}  // namespace quillo::sshconn::socks5
