// Spec: everything needed to reach one SSH host. Built in memory by the services from a
// saved connection and its credential, or from the direct-connection form; a Session keeps
// its Spec (secrets included) for redials. Never written to a file here.
//
// Thread safety: a plain value.
#pragma once

#include <string>

namespace quillo::sshconn {

// "password", "key" or "agent"; empty means password. Compared exactly.
inline constexpr const char* kAuthPassword = "password";
inline constexpr const char* kAuthKey = "key";
inline constexpr const char* kAuthAgent = "agent";

struct Spec {
  std::string host;  // name, IPv4 or bare IPv6 address (no brackets)
  int port = 0;      // 0 or negative means 22
  std::string user;
  std::string auth_mode;
  std::string password;     // may be empty
  std::string private_key;  // key file contents, for "key"
  std::string passphrase;   // empty: the key is not encrypted
  bool forward_agent = false;
};

}  // namespace quillo::sshconn
