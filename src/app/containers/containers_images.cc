// Image operations of the container service: pull with throttled progress, load from this
// machine or over an SSH session, upload to a saved connection, tag, remove, Hub search.
#include "app/containers/containers_api.h"
#include "app/dial_spec.h"
#include "app/line_throttle.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/mutex.h"
#include "docker/command.h"
#include "docker/hub.h"
#include "events/events.h"
#include "localshell/run_local.h"
#include "sftpops/streams.h"

namespace quillo::app {
namespace {

using docker::Quote;

// Separate from the load limit, so the temporary file can still be removed after a load that used
// up its 300 s.
constexpr auto kRemoveTempLimit = std::chrono::seconds(15);
// The most of a pull's reason kept from its progress lines: one line of text.
constexpr std::size_t kMaxPullReason = 300;

// podman's pull ends in "exit status 125" and says why only in its lines: the last line
// that names an error, else the last line. Empty when the lines hold nothing.
class PullReason {
 public:
  // Blank lines are dropped so that a trailing one can't wipe out the reason. The search covers
  // the whole line though only its first 300 bytes are kept, and it is case-sensitive: "ERROR"
  // counts merely as a last line. A later error line replaces an earlier one.
  void Offer(std::string_view line) {
    std::string_view t = base::TrimSpace(line);
    if (t.empty()) return;
    std::string cut(t.substr(0, kMaxPullReason));
    // Must copy, because the next statement moves `cut` away.
    if (t.starts_with("Error") || t.find("error") != std::string_view::npos) error_ = cut;
    last_ = std::move(cut);
  }
  std::string Text() const { return error_.empty() ? last_ : error_; }

 private:
  std::string error_, last_;
};

}  // namespace

base::Status ContainersAPI::PullImage(const std::string& session_id, const std::string& ref,
                                      const std::string& pull_id) {
  std::string reference(base::TrimSpace(ref));
  if (reference.empty()) return base::Fail("image reference is required");
  // Refused here so that the caller gets a clear message at once, instead of an error event from a
  // background pull.
  if (reference.front() == '-') {
    return base::Fail("invalid image reference " + base::Quote(reference) + ": it begins with \"-\"");
  }
  if (pull_id.empty()) return base::Fail("pullId is required");
  auto run = StreamRunner(session_id);
  if (!run) return base::Fail(run.error());
  streams_.Start(pull_id, [this, pull_id, reference, run = std::move(*run)](const base::Context& ctx) {
    const std::string progress = events::ImagePullProgress(pull_id);
    LineThrottle throttle([&](const std::string& line) { front_.Emit(progress, line); });
    base::Mutex reason_mu;  // the local runner hands on lines from two threads
    PullReason reason;
    base::Status st = run(ctx, "docker pull -- " + Quote(reference), [&](std::string_view line) {
      {
        // The lock covers the reason only and is released before the throttle is offered the line,
        // so emitting progress doesn't hold up the other output thread.
        base::MutexLock lock(&reason_mu);
        reason.Offer(line);
      }
      throttle.Offer(std::string(line));
    });
    // Closed before the outcome is sent, since no progress may follow the done or error event.
    throttle.Close();
    // The context isn't consulted here, unlike in LogsOpen: a cancelled pull whose runner reports
    // a failure ends with the error event.
    if (!st) {
      std::string text = st.error().message();
      // A bare exit status tells the user nothing, so the kept line goes in front: "Error:
      // manifest unknown (exit status 125)". Other messages already explain themselves and pass
      // unchanged.
      if (text.starts_with("exit status")) {
        base::MutexLock lock(&reason_mu);
        if (std::string why = reason.Text(); !why.empty()) text = why + " (" + text + ")";
      }
      front_.Emit(events::ImagePullError(pull_id), text);
    } else {
      front_.Emit(events::ImagePullDone(pull_id), reference);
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
  // Only the tag is trimmed; the image goes to docker as given.
  std::string_view t = base::TrimSpace(tag);
  if (t.empty()) return base::Fail("empty tag");
  return DockerRun(session_id, "docker tag -- " + Quote(image) + " " + Quote(t));
}

base::Result<std::string> ContainersAPI::LoadImage(const std::string& session_id, const std::string& local_path) {
  // A local shell shares this machine's file system, so docker reads the archive in place, without
  // a temporary copy.
  if (shells_.Get(session_id) != nullptr) {
    auto out = RunErrWrapped([&](sshconn::RunError* failure) {
      // Joined with "=", the path stays the option's value even when it begins with "-".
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
  // A new uuid for each load keeps simultaneous loads of the same archive from overwriting each
  // other's file.
  const std::string remote = TempImagePath(local_path, base::NewUuid());
  {
    auto file = (*client)->Create(remote);
    if (!file) return base::Fail(file.error());
    sftpops::RemoteFile to(std::move(*file));
    sftpops::CopyResult copied = sftpops::Copy(to, **local);
    // Closed explicitly before the load, which must find a complete file. Its status counts too,
    // as a write error may surface only at close; if both failed, the copy's error is reported as
    // the earlier cause.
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
  // Checked only after the removal above, so a failed load doesn't leave the archive in /tmp.
  if (!out) return base::Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

base::Result<std::string> ContainersAPI::UploadImage(const std::string& connection_id, const std::string& local_path) {
  auto conn = connection_store_.Get(connection_id);
  if (!conn) return base::Fail(conn.error());
  // With no credential to be had, an empty one is used, and CheckSecret decides whether the
  // connection can do without.
  store::Credential cred = credential_store_.Get(connection_id).value_or(store::Credential{});
  if (base::Status st = CheckSecret(*conn, cred); !st) return base::Fail(st.error());
  // Dials a session of its own rather than borrowing an open terminal. 80 by 24 is just a nominal
  // size, as nothing is displayed.
  auto session = ssh_.Connect(base::Context::Background(), SpecOf(*conn, cred), 80, 24, front_.Sink());
  if (!session) return base::Fail(session.error());
  // The result is held, not returned directly, so that the session is disconnected on success and
  // failure alike.
  auto out = LoadImageOver(**session, local_path);
  (void)ssh_.Disconnect((*session)->id());
  return out;
}

base::Result<std::vector<HubImage>> ContainersAPI::SearchHub(const std::string& query) {
  auto hits = docker::SearchHub(query);
  if (!hits) return base::Fail(hits.error());
  std::vector<HubImage> out;
  out.reserve(hits->size());
  // Taken by non-const reference so the strings can be moved out of `hits`, which isn't used
  // afterwards; the order of the hits is kept.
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
