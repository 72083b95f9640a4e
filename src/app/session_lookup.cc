/*
 * Finds the terminal of an id and wraps its operations in closures, so a caller need not know
 * which manager owns it.
 */
#include "app/session_lookup.h"

#include "sshconn/errors.h"

namespace quillo::app {

base::Result<LiveSession> ResolveSession(sshconn::SessionManager& ssh, localshell::Manager& local,
                                         const std::string& id) {
  if (std::shared_ptr<sshconn::Session> s = ssh.Get(id)) {
    // Held weakly, so that a kept handle does not keep an SSH session alive after its manager
    // drops it.
    std::weak_ptr<sshconn::Session> weak = s;
    return LiveSession{
        id,
        "ssh",
        [&ssh, id](std::string_view data) { return ssh.WriteInput(id, data); },
        [&ssh, id](int cols, int rows) { return ssh.Resize(id, cols, rows); },
        [weak] {
          std::shared_ptr<sshconn::Session> live = weak.lock();
          return live != nullptr && live->Active();
        },
    };
  }
  if (std::shared_ptr<localshell::Shell> shell = local.Get(id)) {
    // These closures share ownership of the shell, so the object stays valid as long as the handle
    // or a copy of it.
    return LiveSession{
        id,
        "local",
        [shell](std::string_view data) { return shell->Write(data); },
        [shell](int cols, int rows) { return shell->Resize(cols, rows); },
        [shell] { return shell->Active(); },
    };
  }
  return base::Fail(sshconn::kSessionNotFound);
}

}  // namespace quillo::app
