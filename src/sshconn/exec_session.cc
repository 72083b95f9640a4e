#include "sshconn/exec_session.h"

#include <vector>

#include "sshconn/errors.h"
#include "sshconn/exit_payload.h"

namespace quillo::sshconn {

struct ExecSession::Registry {
  mutable base::Mutex mu;
  std::map<std::string, std::shared_ptr<ExecSession>> sessions GUARDED_BY(mu);

  std::shared_ptr<ExecSession> Take(const std::string& id) {
    base::MutexLock lock(&mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    std::shared_ptr<ExecSession> s = std::move(it->second);
    sessions.erase(it);
    return s;
  }
};

base::Status ExecSession::Write(std::string_view data) {
  base::MutexLock lock(&write_mu_);
  if (finalized_) return base::Fail(kSessionClosed);
  return channel_->Write(data);
}

base::Status ExecSession::Resize(int cols, int rows) {
  if (cols <= 0 || rows <= 0 || finalized_) return base::Ok();
  return channel_->ChangeWindow(cols, rows);
}

void ExecSession::Close() {
  if (finalized_.exchange(true)) return;
  // Needs the pump, so not from a handler; on the pump, closing the channel is enough.
  (void)channel_->SendSignal("HUP");
  channel_->Close();
}

void ExecSession::OnOutput(std::string_view data) {
  if (finalized_) return;
  sink().Output(data);
}

void ExecSession::OnEnd(const ChannelEnd& end) {
  if (finalized_.exchange(true)) return;  // closed: no exit event
  if (std::shared_ptr<Registry> r = registry_.lock()) r->Take(id());
  sink().Exit(ExitPayload(end));
}

ExecManager::ExecManager(std::shared_ptr<termstream::FlowTable> flows)
    : registry_(std::make_shared<ExecSession::Registry>()), flows_(std::move(flows)) {}

ExecManager::~ExecManager() { CloseAll(); }

base::Result<std::shared_ptr<ExecSession>> ExecManager::Open(Session& parent, const std::string& command, int cols,
                                                             int rows, EmitFunc emit) {
  return Start(parent, &command, cols, rows, std::move(emit));
}

base::Result<std::shared_ptr<ExecSession>> ExecManager::OpenShell(Session& parent, int cols, int rows,
                                                                  EmitFunc emit) {
  return Start(parent, nullptr, cols, rows, std::move(emit));
}

base::Result<std::shared_ptr<ExecSession>> ExecManager::Start(Session& parent, const std::string* command, int cols,
                                                              int rows, EmitFunc emit) {
  if (!emit) return base::Fail("exec session needs an event callback");
  std::shared_ptr<Conn> conn = parent.Client();
  if (parent.Closed() || conn == nullptr) return base::Fail(kSessionNotConnected);
  std::shared_ptr<ExecSession> exec(new ExecSession(parent.id(), command != nullptr ? *command : "", std::move(emit), flows_));
  exec->registry_ = registry_;
  // The registry (or the caller) keeps it alive; the channel only points back.
  std::weak_ptr<ExecSession> weak = exec;
  base::Result<std::shared_ptr<Channel>> channel = conn->OpenSession(ChannelHandlers{
      [weak](std::string_view data, bool) {
        if (auto e = weak.lock()) e->OnOutput(data);
      },
      {},
      [weak](const ChannelEnd& end) {
        if (auto e = weak.lock()) e->OnEnd(end);
      },
  });
  if (!channel) return std::unexpected(channel.error());
  exec->channel_ = *channel;
  // The page's pace decides how fast this channel is read.
  std::weak_ptr<Channel> reader = *channel;
  exec->sink().flow().Attach([reader](bool paused) {
    if (std::shared_ptr<Channel> c = reader.lock()) c->PauseReading(paused);
  });
  auto fail = [&](const base::Error& err) -> base::Result<std::shared_ptr<ExecSession>> {
    exec->finalized_ = true;
    (*channel)->Close();
    return std::unexpected(err);
  };
  if (base::Status st = (*channel)->RequestPty("xterm", cols > 0 ? cols : 80, rows > 0 ? rows : 24); !st) {
    return fail(st.error());
  }
  base::Status started = command != nullptr ? (*channel)->RequestExec(*command) : (*channel)->RequestShell();
  if (!started) return fail(started.error());
  {
    base::MutexLock lock(&registry_->mu);
    // A command that ended at once was already announced; it is not registered then.
    if (!exec->finalized_) registry_->sessions[exec->id()] = exec;
  }
  return exec;
}

std::shared_ptr<ExecSession> ExecManager::Get(const std::string& id) const {
  base::MutexLock lock(&registry_->mu);
  auto it = registry_->sessions.find(id);
  return it == registry_->sessions.end() ? nullptr : it->second;
}

base::Status ExecManager::Close(const std::string& id) {
  std::shared_ptr<ExecSession> exec = registry_->Take(id);
  if (exec == nullptr) return base::Fail(kSessionNotFound);
  exec->Close();
  return base::Ok();
}

void ExecManager::CloseAll() {
  std::map<std::string, std::shared_ptr<ExecSession>> all;
  {
    base::MutexLock lock(&registry_->mu);
    all.swap(registry_->sessions);
  }
  for (auto& [id, exec] : all) exec->Close();
}

}  // namespace quillo::sshconn
