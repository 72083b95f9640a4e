/*
 * Runs one detached thread per table entry. StartTask creates or retargets an entry, Run loops
 * over wait, connection check, fetch and compare, and Finish does the bookkeeping when the loop
 * ends. Stopping takes the entry out of the table and cancels its context without waiting, so a
 * stopped loop may still be finishing a fetch while a new one runs for the same session. For that
 * reason running_ counts threads, tasks_ holds the current loops, and the destructor waits on
 * running_.
 */
#include "app/poller.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "base/ids.h"
#include "events/events.h"

namespace quillo::app {
namespace {

using std::chrono::seconds;

constexpr auto kFilesBase = seconds(3);
constexpr auto kContainersBase = seconds(5);
constexpr auto kMaxInterval = seconds(30);
constexpr auto kDisconnectedInterval = seconds(10);

std::string HexHash(std::string_view text) {
  // 64 bits need at most 16 hex digits, plus the terminator; leading zeros are not written.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(base::Fnv1a64(text)));
  return hex;
}

}  // namespace

// On a fresh baseline, Done("a") gives false because there is nothing to compare with, and
// Done("b") then gives true. After a Fail, even an unchanged "b" gives true, so the page learns
// that the error is over.
bool PollBaseline::Done(const std::string& h) {
  bool changed = errored;
  if (set && h == hash) {
    errored = false;
    return changed;
  }
  if (set) changed = true;
  set = true;
  hash = h;
  errored = false;
  return changed;
}

bool PollBaseline::Fail() {
  bool first = !errored;
  errored = true;
  return first;
}

std::string HashRemoteEntries(const std::vector<RemoteEntry>& entries) {
  std::string text;
  auto flag = [&](bool b) { text += b ? "true" : "false"; };
  for (const RemoteEntry& e : entries) {
    text += e.name;
    // The separators keep neighbouring fields from running together. Entry order counts too: the
    // same files listed in another order give another hash.
    text += '\0';
    flag(e.is_dir);
    text += '\0';
    flag(e.is_link);
    text += '\0';
    flag(e.broken);
    text += '\0';
    text += std::to_string(e.size);
    text += '\0';
    text += e.mod_time;
    text += '\n';
  }
  return HexHash(text);
}

std::string HashJSON(const base::Json& value) { return HexHash(base::JsonCompact(value)); }

const std::set<std::string, std::less<>>& PollSegments() {
  static const std::set<std::string, std::less<>> segments = {"containers", "images", "networks"};
  return segments;
}

Poller::Poller(FilesSource files, ContainersSource containers, events::EmitFunc emit, Timing timing)
    : files_(std::move(files)),
      containers_(std::move(containers)),
      emit_(std::move(emit)),
      timing_(std::move(timing)) {}

Poller::~Poller() {
  StopAll();
  base::MutexLock lock(&mu_);
  // The threads are detached and use this object's members, so none may be left when those are
  // destroyed.
  ended_.Wait(&mu_, [&] {
    mu_.AssertHeld();
    return running_ == 0;
  });
}

std::size_t Poller::Count() const {
  base::MutexLock lock(&mu_);
  std::size_t n = 0;
  for (const auto& [id, kinds] : tasks_) n += kinds.size();
  return n;
}

void Poller::StartFilePoll(const std::string& session_id, const std::string& dir) {
  // An empty folder still starts the loop but sets no target; the loop then idles until a later
  // call names one.
  StartTask(PanelKind::kFiles, session_id, dir, [](const std::string& t) { return !t.empty(); });
}

void Poller::StopFilePoll(const std::string& session_id) {
  if (std::shared_ptr<Task> t = RemoveTask(PanelKind::kFiles, session_id)) t->stop.Cancel();
}

void Poller::StartContainerPoll(const std::string& session_id, const std::string& segment) {
  StartTask(PanelKind::kContainers, session_id, segment,
            [](const std::string& t) { return PollSegments().contains(t); });
}

void Poller::StopContainerPoll(const std::string& session_id) {
  if (std::shared_ptr<Task> t = RemoveTask(PanelKind::kContainers, session_id)) t->stop.Cancel();
}

base::Result<Poller::Fetched> Poller::FetchContainers(const std::string& session_id, const std::string& segment) const {
  ContainerPollPayload payload;
  payload.segment = segment;
  if (segment == "containers") {
    auto rows = containers_.containers(session_id);
    if (!rows) return base::Fail(rows.error());
    payload.containers = std::move(*rows);
  } else if (segment == "images") {
    auto rows = containers_.images(session_id);
    if (!rows) return base::Fail(rows.error());
    payload.images = std::move(*rows);
  } else if (segment == "networks") {
    auto rows = containers_.networks(session_id);
    if (!rows) return base::Fail(rows.error());
    payload.networks = std::move(*rows);
  } else {
    return base::Fail("unknown segment: " + segment);
  }
  // Only the requested segment's list was filled. The hash covers the whole payload, segment name
  // included.
  base::Json json = framework::Codec<ContainerPollPayload>::Encode(payload);
  std::string hash = HashJSON(json);
  return Fetched{std::move(hash), std::move(json)};
}

void Poller::StartTask(PanelKind kind, const std::string& session_id, const std::string& target,
                       const std::function<bool(const std::string&)>& valid) {
  base::MutexLock lock(&mu_);
  std::shared_ptr<Task>& slot = tasks_[session_id][kind];
  if (slot == nullptr) {
    slot = std::make_shared<Task>(session_id, kind);
    // Counted under mu_ before the thread exists, so the destructor cannot miss a loop that has
    // yet to run.
    ++running_;
    std::thread([this, task = slot] {
      Run(task);
      Finish(task);
    }).detach();
  }
  base::MutexLock task_lock(&slot->mu);
  // The same target again keeps the baseline. A new one resets it, as hashes of different targets
  // must not be compared. The loop is not woken; it picks up the target after its current wait.
  if (valid(target) && target != slot->target) {
    slot->target = target;
    slot->baseline = PollBaseline{};
  }
}

std::shared_ptr<Poller::Task> Poller::RemoveTask(PanelKind kind, const std::string& session_id) {
  base::MutexLock lock(&mu_);
  auto session = tasks_.find(session_id);
  if (session == tasks_.end()) return nullptr;
  auto it = session->second.find(kind);
  if (it == session->second.end()) return nullptr;
  std::shared_ptr<Task> t = std::move(it->second);
  session->second.erase(it);
  // Empty session maps are dropped, so tasks_ does not grow with sessions that have ended.
  if (session->second.empty()) tasks_.erase(session);
  return t;
}

void Poller::StopAll() {
  std::map<std::string, std::map<PanelKind, std::shared_ptr<Task>>> old;
  {
    base::MutexLock lock(&mu_);
    // Once swapped out, these loops no longer match in Finish, which then only lowers the count.
    old.swap(tasks_);
  }
  for (auto& [id, kinds] : old) {
    for (auto& [kind, task] : kinds) task->stop.Cancel();
  }
}

void Poller::Finish(const std::shared_ptr<Task>& task) {
  base::MutexLock lock(&mu_);
  auto session = tasks_.find(task->session_id);
  if (session != tasks_.end()) {
    auto it = session->second.find(task->kind);
    // After a stop and a new start the slot may hold a newer loop, which the old one must not
    // remove.
    if (it != session->second.end() && it->second == task) {
      session->second.erase(it);
      if (session->second.empty()) tasks_.erase(session);
    }
  }
  --running_;
  // Signalled with mu_ held: once the lock is free and the count is zero, the destructor may go on
  // to destroy ended_.
  ended_.SignalAll();
}

Poller::LoopKind Poller::KindOf(const Task& task) const {
  const std::string id = task.session_id;
  if (task.kind == PanelKind::kFiles) {
    return LoopKind{
        kFilesBase,
        events::SftpPollChanged(id),
        events::SftpPollError(id),
        [this, id] { return files_.session_connected(id); },
        [this, id](const std::string& dir) -> base::Result<Fetched> {
          auto listing = files_.list(id, dir);
          if (!listing) return base::Fail(listing.error());
          // The hash must be taken before the listing is moved into the payload.
          std::string hash = HashRemoteEntries(*listing);
          return Fetched{std::move(hash),
                         framework::Codec<SftpPollPayload>::Encode(SftpPollPayload{dir, std::move(*listing)})};
        },
    };
  }
  return LoopKind{
      kContainersBase,
      events::ContainersPollChanged(id),
      events::ContainersPollError(id),
      [this, id] { return containers_.session_connected(id); },
      [this, id](const std::string& segment) { return FetchContainers(id, segment); },
  };
}

void Poller::Run(const std::shared_ptr<Task>& task) {
  auto now = timing_.now ? timing_.now : Clock::now;
  auto wait = timing_.wait ? timing_.wait
                           : [](const base::Context& stop, Clock::duration d) { return !stop.WaitFor(d); };
  const LoopKind kind = KindOf(*task);
  Clock::duration interval = kind.base_interval;
  for (;;) {
    // Waiting comes first, so a new loop makes its first fetch one base interval after its start.
    // Done is checked again in case the stop came just as the wait ended.
    if (!wait(task->stop, interval) || task->stop.Done()) return;
    std::optional<bool> connected = kind.session_connected();
    // No value means the session is gone, so the loop ends by itself and Finish clears its entry.
    if (!connected) return;
    if (!*connected) {
      interval = kDisconnectedInterval;
      continue;
    }
    std::string target;
    {
      base::MutexLock lock(&task->mu);
      // Copied so that the fetch runs without the lock and StartTask can retarget meanwhile.
      target = task->target;
    }
    if (target.empty()) continue;
    Clock::time_point started = now();
    auto fetched = kind.fetch(target);
    Clock::duration took = now() - started;
    if (!fetched) {
      bool first;
      {
        base::MutexLock lock(&task->mu);
        first = task->baseline.Fail();
      }
      if (first) emit_(kind.error_event, base::Json(fetched.error().message()));
      // Failures from a 3 s interval give 6, 12, 24 and then 30 s.
      interval = std::min<Clock::duration>(interval * 2, kMaxInterval);
      continue;
    }
    bool changed, current;
    {
      base::MutexLock lock(&task->mu);
      changed = task->baseline.Done(fetched->hash);
      // If the target changed during the fetch, the payload belongs to a panel view the page has
      // left and is not sent.
      current = task->target == target;
    }
    if (changed && current) emit_(kind.changed_event, fetched->payload);
    // For files, a 1 s fetch gives 2 s, raised to the 3 s base; 5 s gives 10 s; 20 s is cut to 30
    // s. This also ends the back-off after failures.
    interval = std::clamp<Clock::duration>(took * 2, kind.base_interval, kMaxInterval);
  }
}

}  // namespace quillo::app
