// App: the application object and the composition root above the service families. It
// owns the logger, the data folder, the road to the page (Frontend), the terminals' flow
// table, every manager, store and bound service for the whole run; it makes each product
// service from exactly the parts it uses (no service sees App), wires the services that
// reach each other (the assistant's ToolBridge, the panel poller's listings), and closes
// everything in a fixed order at the end (Shutdown).
//
// Thread safety: built, bound and attached on the main thread before the event loop runs;
// afterwards no field changes, so services read them without a lock. Emit and
// SetWindowTitle may be called from any thread at any time; Shutdown runs once, on the UI
// thread, inside the framework's quit path.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <thread>
#include <vector>

#include "app/frontend.h"
#include "app/poller.h"
#include "app/service_entry.h"
#include "app/tool_bridge.h"
#include "browser/manager.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "framework/application.h"
#include "framework/bindings.h"
#include "framework/codec.h"
#include "dbconn/manager.h"
#include "localshell/exec.h"
#include "localshell/shell.h"
#include "sshconn/exec_session.h"
#include "sshconn/manager.h"
#include "sshconn/tunnel.h"
#include "store/connection_store.h"
#include "store/credential_store.h"
#include "store/memory_store.h"
#include "store/settings_store.h"
#include "termstream/flow.h"

namespace quillo::app {

struct ShutdownStep;
class AiAPI;
class BrowserAPI;
class ConnectionsAPI;
class ContainersAPI;
class DatabaseAPI;
class PluginsAPI;
class PortForwardAPI;
class SessionsAPI;
class SettingsAPI;
class SftpAPI;
class UpdateAPI;

class App {
 public:
  // The order in which the services are made and bound to the page.
  static constexpr std::array<std::string_view, 11> kBindOrder = {
      "SessionsAPI",   "ConnectionsAPI", "SftpAPI",     "AiAPI",     "SettingsAPI", "PortForwardAPI",
      "ContainersAPI", "BrowserAPI",     "DatabaseAPI", "UpdateAPI", "PluginsAPI"};

  struct Options {
    // Where log records go; empty: standard error.
    std::function<void(std::string_view line)> log_sink;
    // Time each shutdown step gets before it is abandoned.
    std::chrono::milliseconds shutdown_step_limit = std::chrono::seconds(5);
    // The SSH sessions' settings (keep-alive, input wait); tests shorten them.
    sshconn::SessionOptions ssh;
  };

  // Builds everything in start-up order. `services` are the entries that exist (made from
  // the manifests); those named in kBindOrder are made in that order, any others (a test's
  // own) after them in the order given. App makes the product services itself; an entry
  // that brings its own maker (a test's service or stand-in) is made by it instead.
  explicit App(std::vector<ServiceEntry> services) : App(std::move(services), Options()) {}
  App(std::vector<ServiceEntry> services, Options opts);
  // Waits for the start-up tasks, so none outlives the process's statics.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Registers every made service's operations, in bind order.
  base::Status Bind(framework::Bindings& bindings) const;
  // Names of the services made, in bind order.
  std::vector<std::string_view> BoundServices() const;

  void Attach(framework::Application* desktop);

  // The road to the page; see Frontend. Dropped before Attach.
  template <typename... V>
  void Emit(std::string_view name, const V&... values) const {
    front_.Emit(name, values...);
  }
  void EmitData(std::string_view name, const base::Json& data) const { front_.EmitData(name, data); }
  void SetWindowTitle(const std::string& title) const { front_.SetWindowTitle(title); }
  Frontend& frontend() { return front_; }
  void Shutdown();
  // The page went for good (closed, reloaded, or its web process ended): every terminal,
  // exec session, tunnel, transfer and database connection it opened ends, as at Shutdown,
  // and the app runs on.
  void EndPageSessions();

  const base::Logger& log() const { return *log_; }
  const std::shared_ptr<const base::Logger>& shared_log() const { return log_; }
  const std::string& data_dir() const { return data_dir_; }
  framework::Application* desktop() const { return front_.desktop(); }
  // A sink for the managers' events that goes to Emit.
  events::EmitFunc EmitSink() const { return front_.Sink(); }
  // Points the SSH host-key checker at the data folder's "known_hosts" under `policy`; the
  // page hears "hostkeys:unsaved" when trusted keys cannot be written there.
  void ConfigureHostKeys(const std::string& policy);

  // The managers and stores, made once and kept for the whole run.
  sshconn::SessionManager& ssh() const { return *ssh_; }
  localshell::Manager& shells() const { return *shells_; }
  sshconn::TunnelManager& tunnels() const { return *tunnels_; }
  sshconn::ExecManager& ssh_execs() const { return *ssh_execs_; }
  localshell::ExecManager& local_execs() const { return *local_execs_; }
  store::ConnectionStore& connection_store() const { return *connection_store_; }
  store::CredentialStore& credential_store() const { return *credential_store_; }
  store::SettingsStore& settings_store() const { return *settings_store_; }
  store::MemoryStore& memory_store() const { return *memory_store_; }
  store::DatabaseStore& database_store() const { return *database_store_; }
  dbconn::Manager& databases() const { return *databases_; }
  Poller& poller() const { return *poller_; }
  // Every terminal's output flow, for the page's acknowledgements.
  termstream::FlowTable& flows() const { return *flows_; }
  // The browser panes; nullptr before Attach. Its operations run on the UI thread only.
  browser::Manager* browser() const { return browser_.get(); }

  // The made service of type T, or nullptr when it is not built in (for the entry points and
  // tests; the services are handed to each other when they are made).
  template <typename T>
  T* Service() const {
    for (const auto& s : services_) {
      if (s.name == ServiceName<T>::value) return static_cast<T*>(s.object.get());
    }
    return nullptr;
  }

 private:
  // The product service of that name, made from its parts; null for a name App does not know.
  std::shared_ptr<void> MakeService(std::string_view name);

  std::vector<ShutdownStep> CloseSteps(bool transfers);

  struct Made {
    std::string_view name;
    std::shared_ptr<void> object;
    std::function<base::Status(void*, framework::Bindings&)> bind;
  };

  Frontend front_;
  std::shared_ptr<const base::Logger> log_;
  // Shared with the terminals' sinks, which may outlive the managers that made them.
  const std::shared_ptr<termstream::FlowTable> flows_ = std::make_shared<termstream::FlowTable>();
  std::unique_ptr<sshconn::SessionManager> ssh_;
  std::unique_ptr<localshell::Manager> shells_;
  std::unique_ptr<sshconn::TunnelManager> tunnels_;
  std::unique_ptr<sshconn::ExecManager> ssh_execs_;
  std::unique_ptr<localshell::ExecManager> local_execs_;
  std::unique_ptr<store::ConnectionStore> connection_store_;
  std::unique_ptr<store::CredentialStore> credential_store_;
  std::unique_ptr<store::SettingsStore> settings_store_;
  std::unique_ptr<store::MemoryStore> memory_store_;
  std::string data_dir_;
  std::unique_ptr<store::DatabaseStore> database_store_;
  std::unique_ptr<dbconn::Manager> databases_;
  std::chrono::milliseconds shutdown_step_limit_;
  // The assistant's road to the other services; told them once they are made.
  ServiceTools tools_{front_};
  std::vector<Made> services_;
  // The product services App made, each null when its entry is absent or brought its own maker.
  SessionsAPI* sessions_ = nullptr;
  SftpAPI* sftp_ = nullptr;
  AiAPI* ai_ = nullptr;
  PortForwardAPI* forwards_ = nullptr;
  ContainersAPI* containers_ = nullptr;
  DatabaseAPI* database_api_ = nullptr;
  std::unique_ptr<browser::Manager> browser_;
  // Made before the services but declared after them, so its loops (which call the SFTP
  // service) are stopped and joined before the services go.
  std::unique_ptr<Poller> poller_;
  // Start-up work that runs beside the window (plug-in warm-up, update leftovers).
  std::vector<std::thread> startup_tasks_;
};

}  // namespace quillo::app
