#include "app/app.h"

#include <algorithm>
#include <thread>

#include "app/ai_api.h"
#include "app/containers_api.h"
#include "app/sftp_api.h"
#include "app/shutdown.h"
#include "events/events.h"
#include "harness/plugin/manager.h"
#include "store/data_dir.h"
#include "termstream/flow.h"
#include "updater/self_updater.h"

namespace quillo::app {

namespace {

std::shared_ptr<const base::Logger> MakeLogger(const App::Options& opts) {
  if (opts.log_sink) return std::make_shared<base::Logger>(base::LogLevel::kInfo, opts.log_sink);
  return std::make_shared<base::Logger>(base::LogLevel::kInfo);
}

constexpr int kMaxDatabaseConnections = 8;

}  // namespace

App::App(std::vector<ServiceEntry> services, Options opts)
    : log_(MakeLogger(opts)), shutdown_step_limit_(opts.shutdown_step_limit) {
  // Fixed now: after an update's swap /proc/self/exe names the ".old" file.
  if (auto exe = updater::CurrentExe(); !exe) log_->Warn("executable path unknown", {{"error", exe.error().message()}});
  if (auto dir = store::AppDataDir()) {
    data_dir_ = std::move(*dir);
  } else {
    log_->Error("app data dir unavailable; falling back to cwd", {{"error", dir.error().message()}});
    data_dir_ = std::string(1, '.');  // the working folder
  }
  ssh_ = std::make_unique<sshconn::SessionManager>(log_);
  shells_ = std::make_unique<localshell::Manager>();
  tunnels_ = std::make_unique<sshconn::TunnelManager>(log_);
  ssh_execs_ = std::make_unique<sshconn::ExecManager>();
  local_execs_ = std::make_unique<localshell::ExecManager>();
  auto in_data_dir = [&](std::string_view file) { return data_dir_ + "/" + std::string(file); };
  connection_store_ = std::make_unique<store::ConnectionStore>(in_data_dir("connections.json"));
  credential_store_ = std::make_unique<store::CredentialStore>(in_data_dir("secrets.json"));
  settings_store_ = std::make_unique<store::SettingsStore>(in_data_dir("settings.json"), log_.get());
  memory_store_ = std::make_unique<store::MemoryStore>(in_data_dir("memories.json"));
  database_store_ = std::make_unique<store::DatabaseStore>(in_data_dir("databases.json"));
  databases_ = std::make_unique<dbconn::Manager>(log_);
  databases_->SetMaxConnections(kMaxDatabaseConnections);

  ConfigureHostKeys(settings_store_->Load().host_key_policy);
  poller_ = std::make_unique<Poller>(
      Poller::FilesSource{
          [this](const std::string& id) -> std::optional<bool> {
            std::shared_ptr<sshconn::Session> s = ssh_->Get(id);
            if (s == nullptr) return std::nullopt;
            return s->Active();
          },
          [this](const std::string& id, const std::string& dir) -> base::Result<std::vector<RemoteEntry>> {
            SftpAPI* sftp = Service<SftpAPI>();
            if (sftp == nullptr) return base::Fail("no files service");
            return sftp->List(id, dir);
          },
      },
      Poller::ContainersSource{
          [this](const std::string& id) -> std::optional<bool> {
            if (std::shared_ptr<sshconn::Session> s = ssh_->Get(id)) return s->Active();
            if (std::shared_ptr<localshell::Shell> shell = shells_->Get(id)) return shell->Active();
            return std::nullopt;
          },
          [this](const std::string& id) -> base::Result<std::vector<ContainerView>> {
            ContainersAPI* api = Service<ContainersAPI>();
            if (api == nullptr) return base::Fail("no container service");
            return api->ListContainers(id);
          },
          [this](const std::string& id) -> base::Result<std::vector<ImageView>> {
            ContainersAPI* api = Service<ContainersAPI>();
            if (api == nullptr) return base::Fail("no container service");
            return api->ListImages(id);
          },
          [this](const std::string& id) -> base::Result<std::vector<NetworkView>> {
            ContainersAPI* api = Service<ContainersAPI>();
            if (api == nullptr) return base::Fail("no container service");
            return api->ListNetworks(id);
          },
      },
      EmitSink());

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
  // The assistant's conversations get their plug-in tools from the process's manager.
  if (Service<AiAPI>() != nullptr) startup_tasks_.push_back(harness::plugin::WarmPluginManager(log_));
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
  browser_ = std::make_unique<browser::Manager>(*log_, desktop != nullptr ? desktop->panes() : nullptr);
  desktop_.store(desktop);
  // What the last update's swap left behind; nothing of this App is touched.
  startup_tasks_.emplace_back([] { updater::CleanupSwapLeftovers(); });
}

App::~App() {
  for (std::thread& t : startup_tasks_) t.join();
}

void App::ConfigureHostKeys(const std::string& policy) {
  ssh_->ConfigureHostKeys(data_dir_ + "/known_hosts", policy, [this](const std::string& message) {
    EmitData(events::kHostKeysUnsaved, base::Json{{"message", message}});
  });
}

events::EmitFunc App::EmitSink() {
  return [this](std::string_view name, const base::Json& payload) { EmitData(name, payload); };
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

// Everything a session of the page holds, closed in order; a page that goes also stops its
// transfers (at exit they end with the process).
std::vector<ShutdownStep> App::CloseSteps(bool transfers) {
  std::vector<ShutdownStep> steps = {
      {"release ai conversations",
       [this] {
         if (AiAPI* ai = Service<AiAPI>()) ai->CloseConversations();
       }},
      {"stop all pollers", [this] { poller_->StopAll(); }},
  };
  if (transfers) {
    // Nothing the gone page was sent will be acknowledged: no terminal may wait for it.
    steps.push_back({"release output marks", [] { termstream::FlowTable::Process().ReleaseAll(); }});
    steps.push_back({"cancel transfers", [this] {
                       if (auto* sftp = Service<SftpAPI>()) sftp->CancelAll();
                     }});
    steps.push_back({"cancel image pulls and log streams", [this] {
                       if (auto* containers = Service<ContainersAPI>()) containers->CancelAll();
                     }});
  }
  steps.insert(steps.end(), {
                                {"close all tunnels", [this] { tunnels_->CloseAll(); }},
                                {"close ssh exec sessions", [this] { ssh_execs_->CloseAll(); }},
                                {"close local exec sessions", [this] { local_execs_->CloseAll(); }},
                                {"close local shells", [this] { shells_->CloseAll(); }},
                                {"disconnect ssh sessions", [this] { ssh_->DisconnectAll(); }},
                                {"close database connections", [this] { databases_->CloseAll(); }},
                            });
  return steps;
}

void App::Shutdown() {
  // The panes go on this (the UI) thread, before the window that holds them.
  if (browser_) browser_->Close();
  RunShutdownSteps(*log_, CloseSteps(false), shutdown_step_limit_);
  log_->Info("shutdown complete");
}

void App::EndPageSessions() {
  RunShutdownSteps(*log_, CloseSteps(true), shutdown_step_limit_);
  log_->Info("page gone: its sessions ended");
}

}  // namespace quillo::app
