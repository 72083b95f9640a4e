// The core of the container service: the target of a session id, the one-shot and
// streamed runners, the probe, polling, and the background streams.
#include "app/containers/containers_api.h"

#include "base/format.h"
#include "docker/command.h"
#include "localshell/run_local.h"
#include "sshconn/errors.h"
#include "sshconn/exit_payload.h"

namespace quillo::app {
// Only the part from the last dot is kept, and only if no path separator follows it.
// "/data/img.tar.gz" yields ".gz", while "/data/v1.2/img" yields no extension because its last dot
// belongs to a directory.
std::string TempImagePath(std::string_view local_path, std::string_view uuid) {
  std::string ext;
  std::size_t dot = local_path.rfind('.');
  if (dot != std::string_view::npos && local_path.find_first_of("/\\", dot) == std::string_view::npos) {
    ext = local_path.substr(dot);
  }
  return "/tmp/quillo-image-" + std::string(uuid) + ext;
}

// The SSH manager is asked first, and an id it knows is settled there: an inactive SSH session
// fails at once and never falls through to the local branch, so a command meant for a remote host
// can't run on this machine.
base::Result<std::string> ContainersAPI::RunOn(const base::Context& ctx, const std::string& session_id,
                                               const std::string& command, std::chrono::milliseconds limit,
                                               sshconn::RunError* failure) {
  if (std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id)) {
    if (!s->Active()) return base::Fail(sshconn::kSessionNotConnected);
    return s->Run(ctx, command, limit, failure);
  }
  if (std::shared_ptr<localshell::Shell> shell = shells_.Get(session_id)) {
    if (!shell->Active()) return base::Fail(sshconn::kSessionNotConnected);
    return localshell::RunLocal(ctx, command, limit, failure);
  }
  return base::Fail(sshconn::kSessionNotFound);
}

base::Result<std::string> RunErrWrapped(
    const std::function<base::Result<std::string>(sshconn::RunError* failure)>& run) {
  // Sentinel placed in the record before the run. If it is still there after a failure, no command
  // got as far as filling the record (an unknown session, for example), so ErrWrap gets a null
  // record and only the error itself.
  static const base::Error kNotRun("not run");
  sshconn::RunError record(kNotRun, "");
  auto out = run(&record);
  if (!out) return base::Fail(docker::ErrWrap(out.error(), record.err().Is(kNotRun) ? nullptr : &record));
  return out;
}

base::Result<std::string> ContainersAPI::RunWrapped(const std::string& session_id, const std::string& command,
                                                    std::chrono::milliseconds limit) {
  return RunErrWrapped([&](sshconn::RunError* failure) { return RunOn(session_id, command, limit, failure); });
}

base::Status ContainersAPI::DockerRun(const std::string& session_id, const std::string& command) {
  auto out = RunWrapped(session_id, command, kDockerCommandLimit);
  if (!out) return base::Fail(out.error());
  return base::Ok();
}

// Active() is checked only here, when the runner is built; a connection lost later shows up as the
// status of the run.
base::Result<ContainersAPI::StreamCmdFunc> ContainersAPI::StreamRunner(const std::string& session_id) {
  if (std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id)) {
    if (!s->Active()) return base::Fail(sshconn::kSessionNotConnected);
    // Captures the shared pointer by value, so the session object outlives its removal from the
    // manager for as long as a background stream holds the runner.
    return StreamCmdFunc([s](const base::Context& ctx, const std::string& command,
                             const std::function<void(std::string_view)>& on_line) {
      return s->RunStream(ctx, command, on_line);
    });
  }
  if (std::shared_ptr<localshell::Shell> shell = shells_.Get(session_id)) {
    if (!shell->Active()) return base::Fail(sshconn::kSessionNotConnected);
    return StreamCmdFunc(localshell::RunStream);
  }
  return base::Fail(sshconn::kSessionNotFound);
}

// Looks only at SSH sessions, so the id of a local shell is answered with "session not found".
base::Result<std::shared_ptr<sshconn::Session>> ContainersAPI::RemoteSession(const std::string& session_id) {
  std::shared_ptr<sshconn::Session> s = ssh_.Get(session_id);
  if (s == nullptr) return base::Fail(sshconn::kSessionNotFound);
  if (!s->Active()) return base::Fail(sshconn::kSessionNotConnected);
  return s;
}

// Folds each error of Availability into false, so the result always holds a value.
base::Result<bool> ContainersAPI::Available(const std::string& session_id) {
  auto answer = Availability(session_id);
  return answer && *answer;
}

base::Result<bool> ContainersAPI::Availability(const std::string& session_id) {
  static const base::Error kNotRun("not run");
  sshconn::RunError ran(kNotRun, "");
  auto out = RunOn(session_id, "docker version --format {{.Server.Version}}", kDockerCommandLimit, &ran);
  // A successful exit alone isn't enough: output such as "27.0.1" gives true, blank output gives
  // false.
  if (out) return !base::TrimSpace(*out).empty();
  // The command ran and failed (no docker, no daemon, no permission): not available.
  if (ran.err().Is(sshconn::kCommandFailed)) return false;
  // What remains is a probe that gave no answer, passed on as an error so that callers don't take
  // it for a missing docker.
  return base::Fail(out.error());
}

base::Status ContainersAPI::StartPoll(const std::string& session_id, const std::string& segment) {
  poller_.StartContainerPoll(session_id, segment);
  return base::Ok();
}

base::Status ContainersAPI::StopPoll(const std::string& session_id) {
  poller_.StopContainerPoll(session_id);
  return base::Ok();
}

}  // namespace quillo::app
