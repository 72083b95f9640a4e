// ContainersAPI: the container service of the page and of the assistant. Every operation
// runs one docker command line on the machine behind a terminal session (the remote host
// of a connected SSH session, else this machine for a local shell), with fixed limits:
// 15 s for listings, inspection, actions and probes, 120 s for "docker run -d", 300 s for
// "docker load -i", none for the streamed pull and log commands. Every outside value goes
// into a command line as one quoted word (docker::Quote). Pulls and log streams run in
// the background under the page's id ("image:<id>:…", "clogs:<id>:…") and end with
// exactly one done or error event; container shells are exec sessions of their own.
//
// Thread safety: every method may be called from any thread, several at once; each call
// runs its commands on its own channel or process. Streams emit from their own threads
// (two at once for a local target). Destroying the service cancels the streams still
// running and waits for them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/api/ContainersAPI.h"
#include "app/background_runs.h"
#include "app/frontend.h"
#include "app/poller.h"
#include "base/context.h"
#include "base/error.h"
#include "localshell/exec.h"
#include "localshell/shell.h"
#include "sshconn/exec_session.h"
#include "sshconn/manager.h"
#include "sshconn/remote_command.h"
#include "sshconn/session.h"
#include "store/connection_store.h"
#include "store/credential_store.h"

namespace quillo::app {

// Limits of the docker commands.
inline constexpr std::chrono::milliseconds kDockerCommandLimit = std::chrono::seconds(15);
inline constexpr std::chrono::milliseconds kDockerRunLimit = std::chrono::seconds(120);
inline constexpr std::chrono::milliseconds kDockerLoadLimit = std::chrono::seconds(300);
// The tail of a log stream when the page asks for none.
inline constexpr int kDefaultLogTail = 50;

// The remote path an archive is copied to before "docker load": "/tmp/quillo-image-"
// + uuid + the local file's extension (from its last "." when no "/" or "\" follows).
std::string TempImagePath(std::string_view local_path, std::string_view uuid);

// The rows of "docker ps" and "docker image ls" output, in output order: docker's JSON lines
// (lines that are not objects are skipped) or podman's JSON array; other output is an error.
base::Result<std::vector<ContainerView>> ParseContainerLines(std::string_view output);
base::Result<std::vector<ImageView>> ParseImageLines(std::string_view output);

// Runs `run` (a runner that fills the record it is given when a command ran and failed)
// and passes a failure through docker::ErrWrap.
base::Result<std::string> RunErrWrapped(
    const std::function<base::Result<std::string>(sshconn::RunError* failure)>& run);

class ContainersAPI {
 public:
  // Runs a command on the session's target and hands each output line to the callback
  // until it ends or the context is cancelled (the command is killed).
  using StreamCmdFunc = std::function<base::Status(const base::Context& ctx, const std::string& command,
                                                   const std::function<void(std::string_view line)>& on_line)>;

  // What the service uses: the terminals it runs commands behind, the exec managers of its
  // container shells, the saved connections (an image load dials its own session), the panel
  // poller and the road to the page.
  struct Parts {
    Frontend& front;
    sshconn::SessionManager& ssh;
    localshell::Manager& shells;
    sshconn::ExecManager& ssh_execs;
    localshell::ExecManager& local_execs;
    store::ConnectionStore& connections;
    store::CredentialStore& credentials;
    Poller& poller;
  };
  explicit ContainersAPI(const Parts& parts)
      : front_(parts.front),
        ssh_(parts.ssh),
        shells_(parts.shells),
        ssh_execs_(parts.ssh_execs),
        local_execs_(parts.local_execs),
        connection_store_(parts.connections),
        credential_store_(parts.credentials),
        poller_(parts.poller) {}
  ContainersAPI(const ContainersAPI&) = delete;
  ContainersAPI& operator=(const ContainersAPI&) = delete;
  // Cancels every pull and log stream and waits (bounded) until they have ended.
  void CancelAll() { streams_.CancelAll(); }

  // Target, probes and polling.
  base::Result<bool> Available(const std::string& session_id);
  // As Available, but a probe that could not be asked (no channel, a time-out, no session)
  // is that error rather than false: false means the command ran and docker is not there.
  base::Result<bool> Availability(const std::string& session_id);
  base::Status StartPoll(const std::string& session_id, const std::string& segment);
  base::Status StopPoll(const std::string& session_id);

  // Listings and actions.
  base::Result<std::vector<ContainerView>> ListContainers(const std::string& session_id);
  base::Result<std::vector<ImageView>> ListImages(const std::string& session_id);
  base::Result<std::vector<NetworkView>> ListNetworks(const std::string& session_id);
  base::Result<ContainerDetail> InspectContainer(const std::string& session_id, const std::string& id);
  base::Status StartContainer(const std::string& session_id, const std::string& id);
  base::Status StopContainer(const std::string& session_id, const std::string& id);
  base::Status RestartContainer(const std::string& session_id, const std::string& id);
  base::Status RemoveContainer(const std::string& session_id, const std::string& id);
  // The new container's id. The command text is split into words (no expansion) and
  // each word is quoted: it becomes the image command's arguments, never host shell.
  base::Result<std::string> CreateContainer(const std::string& session_id, const std::string& name,
                                            const std::string& image, const std::string& command,
                                            const std::vector<std::string>& ports,
                                            const std::vector<std::string>& volumes);
  base::Status CreateNetwork(const std::string& session_id, const std::string& name, const std::string& driver);
  base::Status ConnectNetwork(const std::string& session_id, const std::string& network,
                              const std::string& container);
  base::Status RemoveNetwork(const std::string& session_id, const std::string& id);

  // Images.
  base::Status PullImage(const std::string& session_id, const std::string& ref, const std::string& pull_id);
  base::Status CancelPull(const std::string& pull_id);
  base::Status RemoveImage(const std::string& session_id, const std::string& id);
  base::Status TagImage(const std::string& session_id, const std::string& image, const std::string& tag);
  base::Result<std::string> LoadImage(const std::string& session_id, const std::string& local_path);
  base::Result<std::string> UploadImage(const std::string& connection_id, const std::string& local_path);
  base::Result<std::vector<HubImage>> SearchHub(const std::string& query);
  base::Result<std::vector<std::string>> SearchTags(const std::string& repository, const std::string& filter);

  // Shells and logs.
  base::Result<ExecInfo> OpenExec(const std::string& session_id, const std::string& container,
                                  const std::string& title, int cols, int rows);
  base::Result<ExecInfo> OpenDockSession(const std::string& session_id, int cols, int rows);
  base::Status ExecWrite(const std::string& exec_id, const std::string& data);
  base::Status ExecResize(const std::string& exec_id, int cols, int rows);
  base::Status ExecClose(const std::string& exec_id);
  base::Status LogsOpen(const std::string& session_id, const std::string& container, const std::string& log_id,
                        int tail);
  base::Status LogsClose(const std::string& log_id);

  // For the assistant and the poller: one command on the session's target with a limit;
  // its standard output. Failures: "session not found", "session is not connected", the
  // time-out texts, or the RunError (`failure`, when given, gets the record). A command on
  // an SSH session is killed when `ctx` ends.
  base::Result<std::string> RunOn(const base::Context& ctx, const std::string& session_id, const std::string& command,
                                  std::chrono::milliseconds limit, sshconn::RunError* failure = nullptr);
  base::Result<std::string> RunOn(const std::string& session_id, const std::string& command,
                                  std::chrono::milliseconds limit, sshconn::RunError* failure = nullptr) {
    return RunOn(base::Context::Background(), session_id, command, limit, failure);
  }
  // RunOn with 15 s, the output dropped, a failure as docker's own complaint.
  base::Status DockerRun(const std::string& session_id, const std::string& command);
  // RunOn with a failure as docker's own complaint (docker::ErrWrap).
  base::Result<std::string> RunWrapped(const std::string& session_id, const std::string& command,
                                       std::chrono::milliseconds limit);
  base::Result<StreamCmdFunc> StreamRunner(const std::string& session_id);
  // The connected SSH session; "session not found" / "session is not connected".
  base::Result<std::shared_ptr<sshconn::Session>> RemoteSession(const std::string& session_id);

 private:
  // Copies the archive by SFTP to a temporary file, loads it, removes the file.
  base::Result<std::string> LoadImageOver(sshconn::Session& session, const std::string& local_path);
  Frontend& front_;
  sshconn::SessionManager& ssh_;
  localshell::Manager& shells_;
  sshconn::ExecManager& ssh_execs_;
  localshell::ExecManager& local_execs_;
  store::ConnectionStore& connection_store_;
  store::CredentialStore& credential_store_;
  Poller& poller_;
  // Pulls and log streams by the page's id; last, so they end before the rest goes.
  BackgroundRuns streams_;
};

}  // namespace quillo::app
