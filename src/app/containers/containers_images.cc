// Image operations of the container service: pull with throttled progress, load from this
// machine or over an SSH session, upload to a saved connection, tag, remove, Hub search.
#include "app/app.h"
#include "app/containers_api.h"
#include "app/dial_spec.h"
#include "app/line_throttle.h"
#include "base/format.h"
#include "base/ids.h"
#include "docker/command.h"
#include "docker/hub.h"
#include "events/events.h"
#include "localshell/run_local.h"
#include "sftpops/streams.h"

namespace quillo::app {
namespace {

using docker::Quote;

constexpr auto kRemoveTempLimit = std::chrono::seconds(15);

}  // namespace

base::Status ContainersAPI::PullImage(const std::string& session_id, const std::string& ref,
                                      const std::string& pull_id) {
  std::string reference(base::TrimSpace(ref));
  if (reference.empty()) return base::Fail("image reference is required");
  if (reference.front() == '-') {
    return base::Fail("invalid image reference " + base::Quote(reference) + ": it begins with \"-\"");
  }
  if (pull_id.empty()) return base::Fail("pullId is required");
  auto run = StreamRunner(session_id);
  if (!run) return base::Fail(run.error());
  streams_.Start(pull_id, [this, pull_id, reference, run = std::move(*run)](const base::Context& ctx) {
    const std::string progress = events::ImagePullProgress(pull_id);
    LineThrottle throttle([&](const std::string& line) { app_.Emit(progress, line); });
    base::Status st = run(ctx, "docker pull -- " + Quote(reference),
                          [&](std::string_view line) { throttle.Offer(std::string(line)); });
    throttle.Close();
    if (!st) {
      app_.Emit(events::ImagePullError(pull_id), st.error().message());
    } else {
      app_.Emit(events::ImagePullDone(pull_id), reference);
    }
  });
  return base::Ok();
}

base::Status ContainersAPI::CancelPull(const std::string& pull_id) {
  streams_.Cancel(pull_id);
  return base::Ok();
}

base::Status ContainersAPI::RemoveImage(const std::string& session_id, const std::string& id) {
  return DockerRun(session_id, "docker rmi -- " + Quote(id));
}

base::Status ContainersAPI::TagImage(const std::string& session_id, const std::string& image, const std::string& tag) {
  std::string_view t = base::TrimSpace(tag);
  if (t.empty()) return base::Fail("empty tag");
  return DockerRun(session_id, "docker tag -- " + Quote(image) + " " + Quote(t));
}

base::Result<std::string> ContainersAPI::LoadImage(const std::string& session_id, const std::string& local_path) {
  if (app_.shells().Get(session_id) != nullptr) {
    auto out = RunErrWrapped([&](sshconn::RunError* failure) {
      return localshell::RunLocal("docker load --input=" + Quote(local_path), kDockerLoadLimit, failure);
    });
    if (!out) return base::Fail(out.error());
    return std::string(base::TrimSpace(*out));
  }
  auto session = RemoteSession(session_id);
  if (!session) return base::Fail(session.error());
  return LoadImageOver(**session, local_path);
}

base::Result<std::string> ContainersAPI::LoadImageOver(sshconn::Session& session, const std::string& local_path) {
  auto local = sftpops::LocalFile::OpenRead(local_path);
  if (!local) return base::Fail(local.error());
  auto client = session.SFTP();
  if (!client) return base::Fail(client.error());
  const std::string remote = TempImagePath(local_path, base::NewUuid());
  {
    auto file = (*client)->Create(remote);
    if (!file) return base::Fail(file.error());
    sftpops::RemoteFile to(std::move(*file));
    sftpops::CopyResult copied = sftpops::Copy(to, **local);
    base::Status closed = to.Close();
    base::Status failed = !copied.status ? copied.status : closed;
    if (!failed) {
      (void)(*client)->Remove(remote);
      return base::Fail(failed.error());
    }
  }
  auto out = RunErrWrapped([&](sshconn::RunError* failure) {
    return session.Run("docker load --input=" + Quote(remote), kDockerLoadLimit, failure);
  });
  (void)session.Run("rm -f " + Quote(remote), kRemoveTempLimit);
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

base::Result<std::string> ContainersAPI::UploadImage(const std::string& connection_id, const std::string& local_path) {
  auto conn = app_.connection_store().Get(connection_id);
  if (!conn) return base::Fail(conn.error());
  store::Credential cred = app_.credential_store().Get(connection_id).value_or(store::Credential{});
  if (base::Status st = CheckSecret(*conn, cred); !st) return base::Fail(st.error());
  auto session = app_.ssh().Connect(base::Context::Background(), SpecOf(*conn, cred), 80, 24, app_.EmitSink());
  if (!session) return base::Fail(session.error());
  auto out = LoadImageOver(**session, local_path);
  (void)app_.ssh().Disconnect((*session)->id());
  return out;
}

base::Result<std::vector<HubImage>> ContainersAPI::SearchHub(const std::string& query) {
  auto hits = docker::SearchHub(query);
  if (!hits) return base::Fail(hits.error());
  std::vector<HubImage> out;
  out.reserve(hits->size());
  for (docker::HubImage& h : *hits) {
    out.push_back(HubImage{.name = std::move(h.name),
                           .description = std::move(h.description),
                           .stars = h.stars,
                           .pulls = h.pulls,
                           .official = h.official});
  }
  return out;
}

base::Result<std::vector<std::string>> ContainersAPI::SearchTags(const std::string& repository,
                                                                 const std::string& filter) {
  return docker::SearchTags(repository, filter);
}

}  // namespace quillo::app
