// The live terminal behind a session id, SSH session first, local shell second, as one
// handle for typing, resizing and asking whether it still runs. The sessions service uses
// it for input and resizes.
//
// Thread safety: ResolveSession holds no lock of its own (the managers' locks cover their
// lookups); a LiveSession may be used from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localshell/shell.h"
#include "sshconn/manager.h"

namespace quillo::app {

struct LiveSession {
  std::string id;
  std::string kind;  // "ssh" or "local"
  std::function<base::Status(std::string_view data)> write;
  std::function<base::Status(int cols, int rows)> resize;
  std::function<bool()> active;

  base::Status Write(std::string_view data) const { return write(data); }
  base::Status Resize(int cols, int rows) const { return resize(cols, rows); }
  bool Active() const { return active(); }
};

// An SSH session's handle goes through `ssh` by id (so it fails with "session not found"
// once that session has gone); a local shell's calls the shell itself. An unknown id
// gives sshconn::kSessionNotFound. Both managers must outlive the handle.
base::Result<LiveSession> ResolveSession(sshconn::SessionManager& ssh, localshell::Manager& local,
                                         const std::string& id);

}  // namespace quillo::app
