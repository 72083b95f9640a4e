// Dialling: the one place that picks the address, the authentication method and the client
// settings of an SSH connection. Our own TCP connect (so host-key trust knows the peer's
// address before the key exchange) is handed to libssh; libssh reads no configuration
// files; the time limit covers the TCP connect, the key exchange and authentication, so a
// stalled server cannot hang a dial. The host key is checked right after the key exchange,
// before authentication. A password is sent by the password method, or, where the server
// takes it only through keyboard-interactive, as the answer to its password prompt.
//
// Thread safety: free functions; any number of dials may run at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "sshconn/conn.h"
#include "sshconn/host_keys.h"
#include "sshconn/spec.h"

namespace quillo::sshconn {

inline constexpr std::chrono::seconds kDialTimeout{15};

struct DialOptions {
  std::chrono::milliseconds timeout = kDialTimeout;
  // Cancelling it aborts the dial at whatever step it is.
  base::Context ctx = base::Context::Background();
  ConnOptions conn;
  // Where the server's login banner goes, as a terminal may show it (empty when it sent
  // none): lines end in CR LF, control and escape sequences are written out as text, at
  // most 16 KiB. Not read when null.
  std::string* banner = nullptr;
};

// A password login whose keyboard-interactive exchange asks for something other than the
// password (a one-time code, a second factor): it is not answered.
extern const base::Error kAsksMoreThanPassword;  // "the server asks for more than a password"

// The address dialled: "host:port", "[v6]:port"; port 22 for 0 or negative.
std::string DialAddress(const Spec& spec);

// An authenticated connection, or the error. Errors of the host-key callback come back
// unchanged, so the page can match the mismatch text.
base::Result<std::shared_ptr<Conn>> Dial(const HostKeyCallback& host_keys, const Spec& spec,
                                         const DialOptions& options = {});

}  // namespace quillo::sshconn
