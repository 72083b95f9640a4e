// Poller: the background loops that refresh the page's open panels. Per terminal session
// and panel kind at most one loop lists the panel's target at a varying interval, hashes
// the listing and sends it to the page only when it changed ("sftppoll:<id>:changed");
// a failing listing is reported once per streak of failures ("sftppoll:<id>:error").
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
#include <string>
#include <vector>

#include "app/api/SftpAPI.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "events/emit.h"

namespace quillo::app {

enum class PanelKind {
  kFiles,
  // kContainers: the container panel's loop ("containerpoll:<id>:…", segments "containers",
  // "images", "networks") joins the table here with the container service.
};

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

class Poller {
 public:
  using Clock = std::chrono::steady_clock;

  // What the "files" loop uses: whether the SSH session exists (nullopt) and is connected,
  // and the folder listing of the SFTP service.
  struct FilesSource {
    std::function<std::optional<bool>(const std::string& session_id)> session_connected;
    std::function<base::Result<std::vector<RemoteEntry>>(const std::string& session_id, const std::string& dir)> list;
  };
  // Time, replaceable by tests: `wait` returns false once `stop` is done.
  struct Timing {
    std::function<Clock::time_point()> now;
    std::function<bool(const base::Context& stop, Clock::duration interval)> wait;
  };

  Poller(FilesSource files, events::EmitFunc emit, Timing timing = {});
  ~Poller();
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;

  // Starts the session's "files" loop, or retargets the running one.
  void StartFilePoll(const std::string& session_id, const std::string& dir);
  void StopFilePoll(const std::string& session_id);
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
  void RunFiles(const std::shared_ptr<Task>& task);
  // Takes the loop out of the table if the table still holds that very loop.
  void Finish(const std::shared_ptr<Task>& task) EXCLUDES(mu_);

  const FilesSource files_;
  const events::EmitFunc emit_;
  const Timing timing_;

  mutable base::Mutex mu_;
  base::CondVar ended_;
  std::map<std::string, std::map<PanelKind, std::shared_ptr<Task>>> tasks_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
};

}  // namespace quillo::app
