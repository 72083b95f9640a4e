/*
 * Gives SSH sessions and local shells one Terminal interface. ResolveSession asks the two managers
 * in turn and wraps what it finds in an adapter. The SSH adapter keeps only an id and a weak
 * pointer and sends its calls to the manager, while the local one owns a share of its shell and
 * needs the manager just for closing.
 */
#include "app/sessions/session_lookup.h"

namespace quillo::app {
namespace {

class SshTerminal final : public termstream::Terminal {
 public:
  SshTerminal(sshconn::SessionManager& ssh, std::string id, std::weak_ptr<sshconn::Session> session)
      : ssh_(ssh), id_(std::move(id)), session_(std::move(session)) {}

  const std::string& id() const override { return id_; }
  termstream::TerminalKind kind() const override { return termstream::TerminalKind::kSsh; }
  base::Status Write(std::string_view data) override { return ssh_.WriteInput(id_, data); }
  base::Status Resize(int cols, int rows) override { return ssh_.Resize(id_, cols, rows); }
  base::Status Close() override { return ssh_.Disconnect(id_); }
  bool Active() const override {
    // Lock once and use that pointer for both tests; the session could go away between two
    // separate locks.
    std::shared_ptr<sshconn::Session> live = session_.lock();
    return live != nullptr && live->Active();
  }

 private:
  sshconn::SessionManager& ssh_;
  // An own copy, because id() returns a reference that must stay valid after the session has gone.
  const std::string id_;
  const std::weak_ptr<sshconn::Session> session_;
};

class LocalTerminal final : public termstream::Terminal {
 public:
  LocalTerminal(localshell::Manager& local, std::shared_ptr<localshell::Shell> shell)
      : local_(local), shell_(std::move(shell)) {}

  // The reference stays valid because this adapter keeps the shell alive.
  const std::string& id() const override { return shell_->id(); }
  termstream::TerminalKind kind() const override { return termstream::TerminalKind::kLocal; }
  base::Status Write(std::string_view data) override { return shell_->Write(data); }
  base::Status Resize(int cols, int rows) override { return shell_->Resize(cols, rows); }
  // Goes through the manager rather than the shell, since the manager is what ids are looked up
  // in.
  base::Status Close() override {
    // Closed by someone else meanwhile: as if it had never been found.
    if (base::Status ok = local_.Close(shell_->id()); !ok) return base::Fail(termstream::kTerminalNotFound);
    return base::Ok();
  }
  bool Active() const override { return shell_->Active(); }

 private:
  localshell::Manager& local_;
  const std::shared_ptr<localshell::Shell> shell_;
};

}  // namespace

base::Result<std::shared_ptr<termstream::Terminal>> ResolveSession(sshconn::SessionManager& ssh,
                                                                   localshell::Manager& local, const std::string& id) {
  // The SSH manager is asked first, so it would win if both knew the id.
  if (std::shared_ptr<sshconn::Session> s = ssh.Get(id)) return std::make_shared<SshTerminal>(ssh, id, s);
  if (std::shared_ptr<localshell::Shell> shell = local.Get(id)) return std::make_shared<LocalTerminal>(local, shell);
  return base::Fail(termstream::kTerminalNotFound);
}

}  // namespace quillo::app
