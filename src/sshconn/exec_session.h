// ExecSession: a command or the login shell on a pseudo-terminal of its own, on a new
// channel of an SSH session's connection (container shells, split panes). Its output goes
// to the page as "exec:<id>:output" (base64 pieces, kept in no ring buffer) and its end
// as one "exec:<id>:exit", unless it was closed first. ExecManager is the registry of the
// open ones by id; it has no limit.
//
// Thread safety: every method of both types may be called from any thread. Output and
// the exit event are emitted on the connection's pump thread; the manager's lock covers
// only its table.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "sshconn/conn.h"
#include "sshconn/emit.h"
#include "sshconn/session.h"
#include "termstream/exec_base.h"

namespace quillo::sshconn {

class ExecManager;

// The title is the command for Open, empty for OpenShell.
class ExecSession : public termstream::ExecBase {
 public:
  // "session is closed" once it ended or was closed.
  base::Status Write(std::string_view data);
  // Nothing for non-positive sizes or an ended session.
  base::Status Resize(int cols, int rows);
  // Ends it without an exit event; a second call does nothing.
  void Close();
  bool Finalized() const { return finalized_; }

 private:
  friend class ExecManager;
  struct Registry;
  ExecSession(std::string parent_id, std::string title, EmitFunc emit, std::shared_ptr<termstream::FlowTable> flows)
      : ExecBase(std::move(parent_id), std::move(title), std::move(emit), std::move(flows)) {}
  void OnOutput(std::string_view data);
  void OnEnd(const ChannelEnd& end);

  base::Mutex write_mu_;  // one write at a time, so keystrokes keep their order
  std::shared_ptr<Channel> channel_;  // set before the channel can deliver; never changed
  std::weak_ptr<Registry> registry_;
  std::atomic<bool> finalized_{false};
};

class ExecManager {
 public:
  // The exec sessions' output flows are listed in `flows` (none: nothing acknowledges them).
  explicit ExecManager(std::shared_ptr<termstream::FlowTable> flows = nullptr);
  ~ExecManager();  // closes every exec session
  ExecManager(const ExecManager&) = delete;
  ExecManager& operator=(const ExecManager&) = delete;

  // "session is not connected" when the parent is closed or has no connection; `emit`
  // is required.
  base::Result<std::shared_ptr<ExecSession>> Open(Session& parent, const std::string& command, int cols, int rows,
                                                  EmitFunc emit);
  base::Result<std::shared_ptr<ExecSession>> OpenShell(Session& parent, int cols, int rows, EmitFunc emit);
  std::shared_ptr<ExecSession> Get(const std::string& id) const;
  // "session not found" when unknown.
  base::Status Close(const std::string& id);
  void CloseAll();

 private:
  base::Result<std::shared_ptr<ExecSession>> Start(Session& parent, const std::string* command, int cols, int rows,
                                                   EmitFunc emit);

  const std::shared_ptr<ExecSession::Registry> registry_;
  const std::shared_ptr<termstream::FlowTable> flows_;
};

}  // namespace quillo::sshconn
