#include "app/app.h"

#include <algorithm>

#include "store/data_dir.h"
#include "app/shutdown.h"

namespace quillo::app {

namespace {

base::Logger MakeLogger(const App::Options& opts) {
  if (opts.log_sink) return base::Logger(base::LogLevel::kInfo, opts.log_sink);
  return base::Logger(base::LogLevel::kInfo);
}

}  // namespace

App::App(std::vector<ServiceEntry> services, Options opts)
    : log_(MakeLogger(opts)), shutdown_step_limit_(opts.shutdown_step_limit) {
  if (auto dir = store::AppDataDir()) {
    data_dir_ = std::move(*dir);
  } else {
    log_.Error("app data dir unavailable; falling back to cwd", {{"error", dir.error().message()}});
    data_dir_ = std::string(1, '.');  // the working folder
  }
  // Here, in this order, come the SSH session manager, the local-shell manager, the tunnel
  // manager, the SSH exec manager and the local exec manager; then the connection,
  // credential, settings, memory and database stores on their files in data_dir_; then the
  // database connection manager (limit 8 open connections). Then the settings are loaded
  // once and host-key checking is pointed at data_dir_/known_hosts with the stored policy;
  // then the panel poller, the session-tool registry, and the AI service with its
  // conversation table.

  // The services, in bind order, each with a reference to this App.
  for (std::string_view name : kBindOrder) {
    auto it = std::ranges::find_if(services, [&](const ServiceEntry& e) { return e.name == name; });
    if (it == services.end()) continue;
    services_.push_back(Made{name, it->make(*this), it->bind});
  }
  // Services outside the product's list (the tests' own) come after it.
  for (const auto& e : services) {
    if (std::ranges::find(kBindOrder, e.name) == kBindOrder.end()) services_.push_back(Made{e.name, e.make(*this), e.bind});
  }

  // Last, the plug-in manager warms up on a background task (nothing waits for it).
}

base::Status App::Bind(framework::Bindings& bindings) const {
  for (const auto& s : services_) {
    if (auto st = s.bind(s.object.get(), bindings); !st) return st;
  }
  return base::Ok();
}

std::vector<std::string_view> App::BoundServices() const {
  std::vector<std::string_view> names;
  for (const auto& s : services_) names.push_back(s.name);
  return names;
}

void App::Attach(framework::Application* desktop) {
  desktop_.store(desktop);
  // Here the browser-pane manager is made (logger, desktop, data_dir_, empty tab table) and
  // the clean-up of files an earlier self-update left starts on a background task.
}

void App::EmitData(std::string_view name, const base::Json& data) const {
  framework::Application* desktop = desktop_.load();
  if (desktop == nullptr) return;
  desktop->Emit(name, data);
}

void App::SetWindowTitle(const std::string& title) const {
  framework::Application* desktop = desktop_.load();
  if (desktop == nullptr) return;
  if (framework::Window* main = desktop->FindWindow("main")) main->SetTitle(title);
}

void App::Shutdown() {
  std::vector<ShutdownStep> steps;
  // Each later manager adds its step here, in this order: release all AI conversations;
  // stop all panel pollers; close all tunnels; close SSH exec sessions; close local exec
  // sessions; close local shells; disconnect all SSH sessions; close all database
  // connections; close all browser panes.
  RunShutdownSteps(log_, std::move(steps), shutdown_step_limit_);
  log_.Info("shutdown complete");
}

}  // namespace quillo::app
