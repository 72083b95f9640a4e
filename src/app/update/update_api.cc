/*
 * Answers version checks directly, but runs the install as a background task that talks to the
 * page through events alone. That task repeats the check itself, so it does not depend on an
 * earlier CheckUpdate. Checks, install and restart delay share one cancel context, which the
 * destructor cancels before it waits for any thread.
 */
#include "app/update/update_api.h"

#include "updater/self_updater.h"

namespace quillo::app {

namespace {

constexpr std::chrono::milliseconds kProgressEvery{100};

}  // namespace

std::string_view UpdateAPI::BuildVersion() { return QUILLO_VERSION; }

namespace {

UpdateAPI::Config Built() {
  UpdateAPI::Config c;
  c.version = std::string(UpdateAPI::BuildVersion());
  return c;
}

}  // namespace

UpdateAPI::UpdateAPI(Frontend& front) : UpdateAPI(front, Built()) {}

UpdateAPI::UpdateAPI(Frontend& front, Config config) : front_(front), config_(std::move(config)) {}

// Cancelling first cuts the restart delay short, so the join does not sit it out. The install task
// is awaited afterwards, when install_ is destroyed.
UpdateAPI::~UpdateAPI() {
  life_.Cancel();
  base::MutexLock lock(&mu_);
  if (!restart_.joinable()) return;
  // The restart task's quit may end up here on its own thread.
  if (restart_.get_id() == std::this_thread::get_id()) restart_.detach();
  else restart_.join();
}

base::Result<std::string> UpdateAPI::GetVersion() { return config_.version; }

base::Result<UpdateCheckResult> UpdateAPI::CheckUpdate() {
  UpdateCheckResult out;
  out.current = config_.version;
  out.has_update = false;
  if (config_.version == "dev") return out;
  auto found = updater::Check(life_.WithTimeout(config_.check_timeout), config_.base);
  if (!found) return base::Fail(found.error());
  if (*found) {
    // Filled in even when the release is not newer; has_update alone tells whether to offer it.
    out.latest = (*found)->version;
    out.has_update = updater::CompareVersions((*found)->version, config_.version) > 0;
  }
  return out;
}

base::Status UpdateAPI::ApplyUpdate() {
  if (!install_.Start([this] { RunInstall(); })) return base::Fail("更新已在进行中");
  return base::Ok();
}

// Each return path sends one closing event, either "update:error" or "update:done".
void UpdateAPI::RunInstall() {
  auto fail = [&](const std::string& message) { front_.Emit("update:error", base::Json{{"message", message}}); };
  auto found = updater::Check(life_.WithTimeout(config_.check_timeout), config_.base);
  if (!found) return fail(found.error().message());
  if (!*found || updater::CompareVersions((*found)->version, config_.version) <= 0) return fail("没有可用的新版本");
  const updater::Release& release = **found;
  // The minimum marks that nothing was sent yet. It is tested before the subtraction, which would
  // overflow with it.
  auto last = std::chrono::steady_clock::time_point::min();
  std::int64_t seen = 0, sent = -1, seen_total = -1;
  auto send = [&](std::int64_t done, std::int64_t total) {
    sent = done;
    front_.Emit("update:progress", base::Json{{"done", done}, {"total", total}});
  };
  // The first report and one with done == total go out at once. Reports at 0, 40 and 120 ms send
  // the first and third; the second is only remembered in `seen`.
  auto progress = [&](std::int64_t done, std::int64_t total) {
    seen = done;
    seen_total = total;
    auto now = std::chrono::steady_clock::now();
    if (done != total && last != std::chrono::steady_clock::time_point::min() && now - last < kProgressEvery) return;
    last = now;
    send(done, total);
  };
  auto st = updater::Install(life_, release, progress,
                             updater::InstallOptions{.exe = config_.exe, .stall_timeout = config_.stall_timeout});
  if (!st) return fail(st.error().message());
  // Without a declared length no report had done == total: the last one goes out now.
  if (seen != sent) send(seen, seen_total);
  front_.Emit("update:done", base::Json{{"version", release.version}});
}

base::Status UpdateAPI::Restart() {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return base::Fail("application not ready");
  // Held across the launch, so two calls at once cannot both start a replacement.
  base::MutexLock lock(&mu_);
  // A quit already on its way has its replacement running: a second would start a second copy.
  if (restart_.joinable()) return base::Ok();
  // Quit only once the replacement runs; when it cannot start, this program stays.
  auto started = updater::LaunchReplacement(config_.exe);
  if (!started) return base::Fail("重启失败: " + started.error().message());
  restart_ = std::thread([this, desktop] {
    // A cancel during the delay ends the task without quitting.
    if (life_.WaitFor(config_.restart_delay)) return;
    desktop->Quit();
  });
  return base::Ok();
}

}  // namespace quillo::app
