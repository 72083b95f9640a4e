// Agent forwarding for a session channel: the server's "auth-agent@openssh.com" channels
// are served by the agent at SSH_AUTH_SOCK, one agent connection per channel, bytes
// relayed both ways.
//
// Thread safety: call from any thread except the connection's pump.
#pragma once

#include <chrono>

#include "base/error.h"
#include "sshconn/conn.h"

namespace quillo::sshconn {

// Connects to the agent named by SSH_AUTH_SOCK (a Unix stream socket); the fd or an error
// "SSH_AUTH_SOCK is not set; <missing>" / "connect to agent: …".
base::Result<int> ConnectAgent(const char* missing);

// Checks that the agent is reachable, has the connection serve forwarded agent channels
// and sends the forwarding request on `channel`.
base::Status RequestAgentForwarding(Conn& conn, Channel& channel);

// Waits until every relay has ended (they end with their channels); for shutdown.
bool WaitForAgentRelays(std::chrono::milliseconds timeout);

}  // namespace quillo::sshconn
