// ServiceTools: the ToolBridge App hands the assistant, over the services App made. Each
// adapter it returns holds a session id and the service it calls, never a session: every
// call looks its session up again. A service that was not made gives the adapter's "not
// available" failure.
//
// Thread safety: the service pointers are set while App is built, before any page call;
// afterwards nothing changes, and the adapters may be used from any thread at once.
#pragma once

#include <memory>
#include <string>

#include "app/ai/ai_parts.h"
#include "app/frontend.h"

namespace quillo::app {

class ContainersAPI;
class DatabaseAPI;
class PortForwardAPI;
class SessionsAPI;
class SftpAPI;

class ServiceTools : public ToolBridge {
 public:
  explicit ServiceTools(Frontend& front) : front_(front) {}

  // The services the tools reach, each null when it was not made.
  struct Services {
    SessionsAPI* sessions = nullptr;
    SftpAPI* sftp = nullptr;
    ContainersAPI* containers = nullptr;
    PortForwardAPI* forwards = nullptr;
    DatabaseAPI* databases = nullptr;
  };
  void Use(Services services) { services_ = services; }

  std::shared_ptr<aitools::OneShotRunner> Runner(const std::string& session_id) override;
  std::shared_ptr<aitools::PTYWriter> Keyboard(const std::string& session_id) override;
  std::shared_ptr<aitools::SessionLister> Sessions() override;
  std::shared_ptr<aitools::AppFeatureInvoker> Features(const std::string& session_id) override;
  std::shared_ptr<aitools::SFTPReader> Files(const std::string& session_id) override;
  std::shared_ptr<aitools::ContainersReader> Containers(const std::string& session_id) override;
  std::shared_ptr<aitools::DBWorkbench> Workbench(const std::string& db_session_id) override;

 private:
  Frontend& front_;
  Services services_;
};

}  // namespace quillo::app
