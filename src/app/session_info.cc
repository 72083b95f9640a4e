/*
 * Builds the record that describes a terminal from the live object's own id and size; an SSH
 * session adds the host and user of its spec, a local shell the name found by LocalUser.
 */
#include "app/session_info.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "termstream/terminal.h"

namespace quillo::app {

SessionInfo SshSessionInfo(const sshconn::Session& s) {
  auto [cols, rows] = s.Size();
  return SessionInfo{.id = s.id(),
                     .host = s.spec().host,
                     .user = s.spec().user,
                     .title = s.spec().host,
                     .kind = std::string(termstream::KindName(termstream::TerminalKind::kSsh)),
                     .cols = cols,
                     .rows = rows};
}

SessionInfo LocalShellInfo(const localshell::Shell& s) {
  auto [cols, rows] = s.Size();
  std::string user = LocalUser();
  return SessionInfo{
      .id = s.id(), .host = "localhost", .user = user, .title = user + "@localhost", .kind = std::string(termstream::KindName(termstream::TerminalKind::kLocal)), .cols = cols, .rows = rows};
}

std::string LocalUser() {
  // A USER that is set but empty counts as unset.
  if (const char* u = std::getenv("USER"); u != nullptr && *u != '\0') return u;
  // The strings of the passwd entry lie in this buffer, so it must live until the name is copied
  // into the result.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_name != nullptr &&
      *found->pw_name != '\0') {
    return found->pw_name;
  }
  return "local";
}

}  // namespace quillo::app
