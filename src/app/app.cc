/*
 * Construction goes in dependency order: logger and data folder, then managers and stores, then
 * the poller, and last the services, which take references to what came before. As MakeService
 * makes a service, Kept notes a typed pointer to it; the poller's callbacks, the tool bridge and
 * the closing steps reach the service through that pointer and must cope with null. Bind and
 * BoundServices walk the finished list, and Attach later adds the desktop and the browser panes.
 * Shutdown and EndPageSessions run the same step list from CloseSteps, which grows by a few steps
 * when the page has gone but the process stays.
 */
#include "app/app.h"

#include <algorithm>
#include <thread>

#include "app/ai/ai_api.h"
#include "app/browser/browser_api.h"
#include "app/connections/connections_api.h"
#include "app/containers/containers_api.h"
#include "app/database/database_api.h"
#include "app/plugins/plugins_api.h"
#include "app/sessions/port_forward_api.h"
#include "app/sessions/sessions_api.h"
#include "app/settings/settings_api.h"
#include "app/sftp/sftp_api.h"
#include "app/shutdown.h"
#include "app/update/update_api.h"
#include "events/events.h"
#include "harness/plugin/manager.h"
#include "store/data_dir.h"
#include "updater/self_updater.h"

namespace quillo::app {

namespace {

std::shared_ptr<const base::Logger> MakeLogger(const App::Options& opts) {
  if (opts.log_sink) return std::make_shared<base::Logger>(base::LogLevel::kInfo, opts.log_sink);
  return std::make_shared<base::Logger>(base::LogLevel::kInfo);
}

constexpr int kMaxDatabaseConnections = 8;

// Keeps a typed pointer to the made service in `slot`.
template <typename T>
std::shared_ptr<void> Kept(T*& slot, std::shared_ptr<T> made) {
  // The slot only observes. Ownership leaves with the returned pointer, which still destroys a T
  // although its type is void, so the slot is valid only while that pointer or a copy of it is
  // held, here in services_.
  slot = made.get();
  return made;
}

}  // namespace

// The flow table, front_ and tools_ have their own member initialisers and are ready before this
// body runs, so the managers below can take the table at once.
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
  // A copy, because flows is set here whatever the caller put in it: the SSH sessions must use the
  // same table that CloseSteps releases when the page goes.
  sshconn::SessionOptions ssh_options = opts.ssh;
  ssh_options.flows = flows_;
  ssh_ = std::make_unique<sshconn::SessionManager>(log_, ssh_options);
  shells_ = std::make_unique<localshell::Manager>(flows_);
  tunnels_ = std::make_unique<sshconn::TunnelManager>(log_);
  ssh_execs_ = std::make_unique<sshconn::ExecManager>(flows_);
  local_execs_ = std::make_unique<localshell::ExecManager>(flows_);
  // Reads data_dir_, so the folder must be settled first. With the fallback folder,
  // "settings.json" becomes "./settings.json".
  auto in_data_dir = [&](std::string_view file) { return data_dir_ + "/" + std::string(file); };
  connection_store_ = std::make_unique<store::ConnectionStore>(in_data_dir("connections.json"));
  credential_store_ = std::make_unique<store::CredentialStore>(in_data_dir("secrets.json"));
  // Takes a bare logger pointer. It stays good because log_ is declared before settings_store_ and
  // is therefore destroyed after it.
  settings_store_ = std::make_unique<store::SettingsStore>(in_data_dir("settings.json"), log_.get());
  memory_store_ = std::make_unique<store::MemoryStore>(in_data_dir("memories.json"));
  database_store_ = std::make_unique<store::DatabaseStore>(in_data_dir("databases.json"));
  databases_ = std::make_unique<dbconn::Manager>(log_);
  databases_->SetMaxConnections(kMaxDatabaseConnections);

  // Needs both ssh_ and the settings store, and runs before any service exists, so the saved
  // policy is in force before the page can ask for a session.
  ConfigureHostKeys(settings_store_->Load().host_key_policy);
  // The poller and two of the services need each other: SftpAPI and ContainersAPI take a reference
  // to it, while its callbacks list through them. It is made first, and the callbacks capture this
  // and read sftp_ and containers_ when called, since both are still null here.
  poller_ = std::make_unique<Poller>(
      Poller::FilesSource{
          [this](const std::string& id) -> std::optional<bool> {
            // Gives three answers: no value for an id without a session, otherwise true or false
            // for active or not. The shared pointer keeps the session alive during the check even
            // if it is removed meanwhile.
            std::shared_ptr<sshconn::Session> s = ssh_->Get(id);
            if (s == nullptr) return std::nullopt;
            return s->Active();
          },
          [this](const std::string& id, const std::string& dir) -> base::Result<std::vector<RemoteEntry>> {
            if (sftp_ == nullptr) return base::Fail("no files service");
            return sftp_->List(id, dir);
          },
      },
      Poller::ContainersSource{
          [this](const std::string& id) -> std::optional<bool> {
            // Containers can belong to an SSH session or to a local shell, so both managers are
            // asked. An SSH session found under the id settles the answer, even when it is
            // inactive.
            if (std::shared_ptr<sshconn::Session> s = ssh_->Get(id)) return s->Active();
            if (std::shared_ptr<localshell::Shell> shell = shells_->Get(id)) return shell->Active();
            return std::nullopt;
          },
          [this](const std::string& id) -> base::Result<std::vector<ContainerView>> {
            if (containers_ == nullptr) return base::Fail("no container service");
            return containers_->ListContainers(id);
          },
          [this](const std::string& id) -> base::Result<std::vector<ImageView>> {
            if (containers_ == nullptr) return base::Fail("no container service");
            return containers_->ListImages(id);
          },
          [this](const std::string& id) -> base::Result<std::vector<NetworkView>> {
            if (containers_ == nullptr) return base::Fail("no container service");
            return containers_->ListNetworks(id);
          },
      },
      EmitSink());

  // The services, in bind order, each made from its parts.
  for (std::string_view name : kBindOrder) {
    // The order comes from kBindOrder, not from the argument: entries given as SftpAPI,
    // SessionsAPI are still made as SessionsAPI, SftpAPI. A product name with no entry is passed
    // over, and of two entries with the same product name only the first is used.
    auto it = std::ranges::find_if(services, [&](const ServiceEntry& e) { return e.name == name; });
    if (it == services.end()) continue;
    // When an entry brings its own maker, MakeService is not called and no typed slot is filled,
    // so the tools, the poller and the closing steps treat that service as absent.
    services_.push_back(Made{name, it->make ? it->make(front_) : MakeService(name), it->bind});
  }
  // Services outside the product's list (the tests' own) come after it.
  for (const auto& e : services) {
    if (std::ranges::find(kBindOrder, e.name) != kBindOrder.end()) continue;
    if (!e.make) {
      log_->Error("service has no maker", {{"service", std::string(e.name)}});
      continue;
    }
    services_.push_back(Made{e.name, e.make(front_), e.bind});
  }
  // The assistant's tools reach the services made above; no page call has run yet.
  tools_.Use({.sessions = sessions_,
              .sftp = sftp_,
              .containers = containers_,
              .forwards = forwards_,
              .databases = database_api_});
  // The assistant's conversations get their plug-in tools from the process's manager.
  if (Service<AiAPI>() != nullptr) startup_tasks_.push_back(harness::plugin::WarmPluginManager(log_));
}

// Managers and stores go in by reference. That holds because services_ is declared after them, so
// the services are destroyed first.
std::shared_ptr<void> App::MakeService(std::string_view name) {
  if (name == "SessionsAPI") {
    return Kept(sessions_, std::make_shared<SessionsAPI>(front_, *ssh_, *shells_, *tunnels_, *flows_));
  }
  if (name == "ConnectionsAPI") {
    return std::make_shared<ConnectionsAPI>(front_, *connection_store_, *credential_store_, *ssh_);
  }
  if (name == "SftpAPI") return Kept(sftp_, std::make_shared<SftpAPI>(front_, *ssh_, *poller_));
  if (name == "AiAPI") {
    return Kept(ai_, std::make_shared<AiAPI>(AiParts{.front = front_,
                                                     .data_dir = data_dir_,
                                                     .settings = *settings_store_,
                                                     .credentials = *credential_store_,
                                                     .memories = *memory_store_,
                                                     .ssh = *ssh_,
                                                     .shells = *shells_,
                                                     .databases = *databases_,
                                                     .tools = tools_}));
  }
  if (name == "SettingsAPI") {
    // The service gets a callback instead of the SSH manager, so a changed policy takes the same
    // path as the one loaded at start-up.
    return std::make_shared<SettingsAPI>(front_, *settings_store_, *credential_store_,
                                         [this](const std::string& policy) { ConfigureHostKeys(policy); });
  }
  if (name == "PortForwardAPI") return Kept(forwards_, std::make_shared<PortForwardAPI>(*ssh_, *tunnels_));
  if (name == "ContainersAPI") {
    return Kept(containers_, std::make_shared<ContainersAPI>(ContainersAPI::Parts{.front = front_,
                                                                                  .ssh = *ssh_,
                                                                                  .shells = *shells_,
                                                                                  .ssh_execs = *ssh_execs_,
                                                                                  .local_execs = *local_execs_,
                                                                                  .connections = *connection_store_,
                                                                                  .credentials = *credential_store_,
                                                                                  .poller = *poller_}));
  }
  // The panes do not exist until Attach, which runs after the services are made, so a getter is
  // handed over and asked at each call.
  if (name == "BrowserAPI") return std::make_shared<BrowserAPI>(front_, [this] { return browser_.get(); });
  if (name == "DatabaseAPI") {
    return Kept(database_api_, std::make_shared<DatabaseAPI>(front_, *database_store_, *credential_store_, *databases_));
  }
  if (name == "UpdateAPI") return std::make_shared<UpdateAPI>(front_);
  if (name == "PluginsAPI") return std::make_shared<PluginsAPI>(front_);
  // A name added to kBindOrder needs a branch above, or the constructor keeps a null object for it
  // and Bind passes that null on.
  return nullptr;
}

base::Status App::Bind(framework::Bindings& bindings) const {
  for (const auto& s : services_) {
    // The first failure ends the loop and is returned; what earlier services registered is not
    // undone.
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
  // A null desktop is allowed and gives a manager without panes. It is made before front_ learns
  // of the desktop, because the browser service needs both to be present.
  browser_ = std::make_unique<browser::Manager>(*log_, desktop != nullptr ? desktop->panes() : nullptr);
  front_.Attach(desktop);
  // What the last update's swap left behind; nothing of this App is touched.
  startup_tasks_.emplace_back([] { updater::CleanupSwapLeftovers(); });
}

App::~App() {
  // Runs before any member is destroyed, and has no time limit. A std::thread destroyed while
  // still joinable would terminate the process.
  for (std::thread& t : startup_tasks_) t.join();
}

void App::ConfigureHostKeys(const std::string& policy) {
  ssh_->ConfigureHostKeys(data_dir_ + "/known_hosts", policy, [this](const std::string& message) {
    front_.EmitData(events::kHostKeysUnsaved, base::Json{{"message", message}});
  });
}

// Everything a session of the page holds, closed in order; a page that goes also stops its
// transfers (at exit they end with the process).
std::vector<ShutdownStep> App::CloseSteps(bool transfers) {
  // Only builds the list; nothing closes until the steps are run. Conversations and pollers come
  // first because they use the sessions, shells and databases that later steps close, and could
  // otherwise start new work on them.
  std::vector<ShutdownStep> steps = {
      {"release ai conversations",
       [this] {
         if (ai_ != nullptr) ai_->CloseConversations();
       }},
      {"stop all pollers", [this] { poller_->StopAll(); }},
  };
  if (transfers) {
    // Nothing the gone page was sent will be acknowledged: no terminal may wait for it.
    steps.push_back({"release output marks", [this] { flows_->ReleaseAll(); }});
    steps.push_back({"cancel transfers", [this] {
                       if (sftp_ != nullptr) sftp_->CancelAll();
                     }});
    steps.push_back({"cancel image pulls and log streams", [this] {
                       if (containers_ != nullptr) containers_->CancelAll();
                     }});
  }
  // Tunnels and exec sessions go before the SSH sessions, so that the connection is not pulled
  // away beneath them.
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
  // The limit applies to each step, not to the whole: the eight steps used here, at the default
  // five seconds, can add up to forty seconds.
  RunShutdownSteps(*log_, CloseSteps(false), shutdown_step_limit_);
  log_->Info("shutdown complete");
}

void App::EndPageSessions() {
  // Managers, stores, services and browser panes all stay in place; only what the managers hold
  // open is ended.
  RunShutdownSteps(*log_, CloseSteps(true), shutdown_step_limit_);
  log_->Info("page gone: its sessions ended");
}

}  // namespace quillo::app
