// Poller: the background loops that refresh the page's open panels. Per terminal session
// and panel kind at most one loop lists the panel's target at a varying interval, hashes
// the listing and sends it to the page only when it changed ("sftppoll:<id>:changed",
// "containerpoll:<id>:changed"); a failing listing is reported once per streak of
// failures ("sftppoll:<id>:error", "containerpoll:<id>:error"). The "files" loop lists a
// remote folder of an SSH session; the "containers" loop lists one segment ("containers",
// "images" or "networks") of an SSH session or a local shell.
// Intervals stretch with slow listings (twice the fetch time) and with failures
// (doubling), both capped at 30 s; a disconnected session is looked at every 10 s.
//
// Thread safety: every method may be called from any thread. Lock order: the table's mu_
// before a loop's own mu; listings and events run with no lock held. The destructor stops
// every loop and waits for them to end.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/api/ContainersAPI.h"
#include "app/api/SftpAPI.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "events/emit.h"

namespace quillo::app {

enum class PanelKind { kFiles, kContainers };

// The container segments a "containers" loop may target.
const std::set<std::string, std::less<>>& PollSegments();

// The change detection of one loop's target.
struct PollBaseline {
  bool set = false;
  std::string hash;
  bool errored = false;

  // A listing came: whether the page must hear of it.
  bool Done(const std::string& h);
  // A listing failed: whether this is the first failure of a streak.
  bool Fail();
};

// FNV-1a 64 of the listing's fields, lower-case hexadecimal.
std::string HashRemoteEntries(const std::vector<RemoteEntry>& entries);
// FNV-1a 64 of the payload's compact JSON, lower-case hexadecimal.
std::string HashJSON(const base::Json& value);

class Poller {
 public:
  using Clock = std::chrono::steady_clock;

  // What the "files" loop uses: whether the SSH session exists (nullopt) and is connected,
  // and the folder listing of the SFTP service.
  struct FilesSource {
    std::function<std::optional<bool>(const std::string& session_id)> session_connected;
    std::function<base::Result<std::vector<RemoteEntry>>(const std::string& session_id, const std::string& dir)> list;
  };
  // What the "containers" loop uses: whether the SSH session, else the local shell, exists
  // (nullopt) and is connected, and the three listings of the container service.
  struct ContainersSource {
    std::function<std::optional<bool>(const std::string& session_id)> session_connected;
    std::function<base::Result<std::vector<ContainerView>>(const std::string& session_id)> containers;
    std::function<base::Result<std::vector<ImageView>>(const std::string& session_id)> images;
    std::function<base::Result<std::vector<NetworkView>>(const std::string& session_id)> networks;
  };
  // Time, replaceable by tests: `wait` returns false once `stop` is done.
  struct Timing {
    std::function<Clock::time_point()> now;
    std::function<bool(const base::Context& stop, Clock::duration interval)> wait;
  };

  Poller(FilesSource files, ContainersSource containers, events::EmitFunc emit, Timing timing = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the session's "files" loop, or retargets the running one.
  void StartFilePoll(const std::string& session_id, const std::string& dir);
  void StopFilePoll(const std::string& session_id);
  // Starts the session's "containers" loop, or retargets the running one; a segment
  // outside PollSegments() leaves the target as it was.
  void StartContainerPoll(const std::string& session_id, const std::string& segment);
  void StopContainerPoll(const std::string& session_id);
  // One listing of a segment: its payload and hash; "unknown segment: <s>" otherwise.
  struct Fetched {
    std::string hash;
    base::Json payload;
  };
  base::Result<Fetched> FetchContainers(const std::string& session_id, const std::string& segment) const;
  // Ends every loop; later starts make fresh ones.
  void StopAll();
  // Loops in the table (for tests).
  std::size_t Count() const;

 private:
  struct Task {
    Task(std::string id, PanelKind k) : session_id(std::move(id)), kind(k) {}
    const std::string session_id;
    const PanelKind kind;
    const base::Context stop = base::Context::Background().WithCancel();  // cancelled = closed
    base::Mutex mu;
    std::string target GUARDED_BY(mu);
    PollBaseline baseline GUARDED_BY(mu);
  };

  void StartTask(PanelKind kind, const std::string& session_id, const std::string& target,
                 const std::function<bool(const std::string&)>& valid) EXCLUDES(mu_);
  std::shared_ptr<Task> RemoveTask(PanelKind kind, const std::string& session_id) EXCLUDES(mu_);
  // What differs between the kinds' loops.
  struct LoopKind {
    Clock::duration base_interval;
    std::string changed_event;
    std::string error_event;
    std::function<std::optional<bool>()> session_connected;
    std::function<base::Result<Fetched>(const std::string& target)> fetch;
  };
  LoopKind KindOf(const Task& task) const;
  void Run(const std::shared_ptr<Task>& task);
  // Takes the loop out of the table if the table still holds that very loop.
  void Finish(const std::shared_ptr<Task>& task) EXCLUDES(mu_);

  const FilesSource files_;
  const ContainersSource containers_;
  const events::EmitFunc emit_;
  const Timing timing_;

  mutable base::Mutex mu_;
  base::CondVar ended_;
  std::map<std::string, std::map<PanelKind, std::shared_ptr<Task>>> tasks_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace quillo::app
