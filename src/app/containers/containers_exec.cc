// Container shells, dock shells and log streams of the container service.
#include "app/containers/containers_api.h"
#include "base/format.h"
#include "docker/command.h"
#include "events/events.h"
#include "sshconn/errors.h"

namespace quillo::app {
namespace {

using docker::Quote;

// A template because the SSH and local exec managers return different types, of which only id() is
// needed here. The size is the one asked for at opening; ExecResize doesn't touch this record.
template <typename E>
ExecInfo InfoOf(const E& exec, const std::string& container, const std::string& title, int cols, int rows) {
  return ExecInfo{.id = exec.id(), .container_id = container, .title = title, .cols = cols, .rows = rows};
}

}  // namespace

base::Result<ExecInfo> ContainersAPI::OpenExec(const std::string& session_id, const std::string& container,
                                               const std::string& title, int cols, int rows) {
  // "sh" is the fallback for each way the probe can fail, including a missing session, whose error
  // is then returned by the lookups below. Only a printed path such as "/bin/bash" selects bash.
  std::string shell = "sh";
  auto probe = RunOn(session_id, "docker exec -- " + Quote(container) + " sh -c 'command -v bash'", kDockerCommandLimit);
  if (probe && !base::TrimSpace(*probe).empty()) shell = "bash";
  // The "--" ends docker's options, so a container value that begins with "-" is still read as a
  // name. The shell needs no quoting, being one of two literals.
  const std::string command = "docker exec -it -- " + Quote(container) + " " + shell;
  if (std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id)) {
    if (!s->Active()) return base::Fail(sshconn::kSessionNotConnected);
    auto exec = ssh_execs_.Open(*s, command, cols, rows, front_.Sink());
    if (!exec) return base::Fail(exec.error());
    (*exec)->set_title(title);
    return InfoOf(**exec, container, title, cols, rows);
  }
  if (shells_.Get(session_id) != nullptr) {
    auto exec = local_execs_.Open(session_id, command, cols, rows, front_.Sink());
    if (!exec) return base::Fail(exec.error());
    (*exec)->set_title(title);
    return InfoOf(**exec, container, title, cols, rows);
  }
  return base::Fail(sshconn::kSessionNotFound);
}

// Opens a plain shell on the session's machine rather than in a container, hence the empty
// container id and title.
base::Result<ExecInfo> ContainersAPI::OpenDockSession(const std::string& session_id, int cols, int rows) {
  if (std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id)) {
    if (!s->Active()) return base::Fail(sshconn::kSessionNotConnected);
    auto exec = ssh_execs_.OpenShell(*s, cols, rows, front_.Sink());
    if (!exec) return base::Fail(exec.error());
    return InfoOf(**exec, "", "", cols, rows);
  }
  if (shells_.Get(session_id) != nullptr) {
    auto exec = local_execs_.OpenShell(session_id, cols, rows, front_.Sink());
    if (!exec) return base::Fail(exec.error());
    return InfoOf(**exec, "", "", cols, rows);
  }
  return base::Fail(sshconn::kSessionNotFound);
}

// Exec ids are separate from session ids: they come from the two exec managers, which are asked in
// turn, SSH first.
base::Status ContainersAPI::ExecWrite(const std::string& exec_id, const std::string& data) {
  if (auto e = ssh_execs_.Get(exec_id)) return e->Write(data);
  if (auto e = local_execs_.Get(exec_id)) return e->Write(data);
  return base::Fail(sshconn::kSessionNotFound);
}

base::Status ContainersAPI::ExecResize(const std::string& exec_id, int cols, int rows) {
  if (auto e = ssh_execs_.Get(exec_id)) return e->Resize(cols, rows);
  if (auto e = local_execs_.Get(exec_id)) return e->Resize(cols, rows);
  return base::Fail(sshconn::kSessionNotFound);
}

// Unlike write and resize, an unknown id is success here, so closing a shell that has already gone
// is harmless.
base::Status ContainersAPI::ExecClose(const std::string& exec_id) {
  if (ssh_execs_.Get(exec_id) != nullptr) return ssh_execs_.Close(exec_id);
  if (local_execs_.Get(exec_id) != nullptr) return local_execs_.Close(exec_id);
  return base::Ok();
}

base::Status ContainersAPI::LogsOpen(const std::string& session_id, const std::string& container,
                                     const std::string& log_id, int tail) {
  std::string name(base::TrimSpace(container));
  if (name.empty()) return base::Fail("empty container");
  if (log_id.empty()) return base::Fail("logId is required");
  // Failures up to this point are returned to the caller; once the stream has started, they reach
  // the page only as events.
  auto run = StreamRunner(session_id);
  if (!run) return base::Fail(run.error());
  // A tail of 200 is used as given, while 0 or -5 becomes 50.
  const int lines = tail > 0 ? tail : kDefaultLogTail;
  const std::string command = "docker logs -f --tail " + std::to_string(lines) + " -- " + Quote(name);
  // The task uses `this`, which stays valid because destroying the service ends the streams before
  // its other members go. The remaining captures are copies, since the arguments are gone once
  // this call returns.
  streams_.Start(log_id, [this, log_id, command, run = std::move(*run)](const base::Context& ctx) {
    const std::string data = events::ContainerLogData(log_id);
    base::Status st = run(ctx, command, [&](std::string_view line) { front_.Emit(data, std::string(line)); });
    // Killing the command on cancel can make the run report a failure, so a finished context
    // counts as a normal end: the page gets done after LogsClose and an error only for a stream
    // that broke by itself.
    if (!st && !ctx.Done()) {
      front_.Emit(events::ContainerLogError(log_id), st.error().message());
    } else {
      front_.Emit(events::ContainerLogDone(log_id), std::string());
    }
  });
  return base::Ok();
}

base::Status ContainersAPI::LogsClose(const std::string& log_id) {
  streams_.Cancel(log_id);
  return base::Ok();
}

}  // namespace quillo::app
