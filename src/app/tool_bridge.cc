/*
 * Turns the assistant's tool calls into calls on the app's services or events to the page. The
 * ServiceTools methods at the end build an adapter per request, binding the session id that the
 * adapter then passes along. Files and Containers answer null when their service is absent; the
 * other adapters are always built and deal with a null service when called. Service errors mostly
 * travel back as failed results, while the session list and the workbench view use an empty
 * optional for having nothing to give.
 */
#include "app/tool_bridge.h"

#include <map>

#include "app/ai/ai_context.h"
#include "app/containers/containers_api.h"
#include "app/database/database_api.h"
#include "app/sessions/port_forward_api.h"
#include "app/sessions/sessions_api.h"
#include "app/sftp/sftp_api.h"
#include "app/sftp/sftp_assistant.h"
#include "base/format.h"
#include "framework/codec.h"
#include "sshconn/errors.h"

namespace quillo::app {

namespace {

// One command on the session's target through the container service's runner.
class SshRunner : public aitools::OneShotRunner {
 public:
  SshRunner(ContainersAPI* containers, std::string id) : containers_(containers), id_(std::move(id)) {}
  base::Result<std::string> Run(const base::Context& ctx, const std::string& command, int seconds) override {
    if (containers_ == nullptr) return base::Fail("command runner is not available");
    // The requested seconds pass through ToolRunLimit first, so the service receives that
    // function's limit and not the raw number.
    return containers_->RunOn(ctx, id_, command, ToolRunLimit(seconds));
  }

 private:
  ContainersAPI* const containers_;
  const std::string id_;
};

// Types into the session's terminal. The text goes on unchanged and no line end is added, so a
// command that should run has to bring its own.
class PtyWriter : public aitools::PTYWriter {
 public:
  PtyWriter(SessionsAPI* sessions, std::string id) : sessions_(sessions), id_(std::move(id)) {}
  base::Status Write(const std::string& text) override {
    if (sessions_ == nullptr) return base::Fail(sshconn::kSessionNotFound);
    return sessions_->WriteInput(id_, text);
  }

 private:
  SessionsAPI* const sessions_;
  const std::string id_;
};

// An empty optional means the list could not be had, whereas an empty vector means there are no
// sessions. The service's error text is dropped on the way.
class SessionListAdapter : public aitools::SessionLister {
 public:
  explicit SessionListAdapter(SessionsAPI* sessions) : sessions_(sessions) {}
  std::optional<std::vector<aitools::SessionInfo>> List() override {
    if (sessions_ == nullptr) return std::nullopt;
    auto got = sessions_->List();
    if (!got) return std::nullopt;
    std::vector<aitools::SessionInfo> out;
    // Filled by position: the order must match SessionInfo's fields, and swapping two strings
    // would still compile.
    for (const auto& s : *got) out.push_back({s.id, s.kind, s.host, s.user, s.title});
    return out;
  }

 private:
  SessionsAPI* const sessions_;
};

// Picks the action by feature name and reads its arguments from loose JSON. Replies are plain
// sentences for the assistant; an unknown name fails with the name quoted.
class FeatureInvoker : public aitools::AppFeatureInvoker {
 public:
  FeatureInvoker(Frontend& front, const ServiceTools::Services& services, std::string id)
      : front_(front), services_(services), id_(std::move(id)) {}
  base::Result<std::string> Invoke(const std::string& feature, const base::Json& args) override {
    // A missing key and a value that is not a string both read as empty text. For example
    // {"remote": 8080} holds a number, so start_tunnel answers "remote is required".
    auto text = [&](std::string_view key) {
      auto it = args.find(key);
      return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (feature == "open_sftp") {
      // Success means the event was emitted, not that the browser opened.
      front_.Emit("app:open-sftp", base::Json{{"sessionId", id_}});
      return std::string("asked the page to open the SFTP browser (app:open-sftp)");
    }
    if (feature == "start_tunnel") {
      std::string remote = text("remote");
      if (remote.empty()) return base::Fail("remote is required");
      PortForwardAPI* forwards = services_.forwards;
      if (forwards == nullptr) return base::Fail("port forwarding is not available");
      std::string listen = LoopbackListen(text("listen"));
      auto view = forwards->AddLocalForward(id_, listen, remote);
      if (!view) return base::Fail(view.error());
      // Shows the listen address from the service's view, which may differ from the one asked for.
      return "started tunnel " + view->listen + " -> " + remote + " (id " + view->id + ")";
    }
    if (feature == "open_container_terminal") {
      ContainersAPI* containers = services_.containers;
      if (containers == nullptr) return base::Fail("docker is not available on this session");
      auto exec = containers->OpenExec(id_, text("containerId"), text("title"), 80, 24);
      if (!exec) return base::Fail(exec.error());
      return std::string("opened a container terminal");
    }
    if (feature == "container_action") return ContainerAction(text("id"), text("action"));
    if (feature == "transfer_file") {
      SftpAPI* sftp = services_.sftp;
      if (sftp == nullptr) return base::Fail("file transfer is not wired");
      // The feature object can be a temporary, since Run only starts the transfer and the reply
      // carries the id to follow.
      return SftpTransferFeature(*sftp, id_).Run(text("direction"), text("local"), text("remote"));
    }
    return base::Fail("unknown feature " + base::Quote(feature));
  }

 private:
  // Here `id` names the container and `id_` the session. With action "stop" and id "web1" this
  // calls StopContainer(id_, "web1") and replies "stop web1". The action is looked up before the
  // service is tested, so a misspelt action is reported as such even without docker.
  base::Result<std::string> ContainerAction(const std::string& id, const std::string& action) {
    using Action = base::Status (ContainersAPI::*)(const std::string&, const std::string&);
    // Built once on first use and constant afterwards, so concurrent calls can read it without a
    // lock. A new entry needs the same two-string signature.
    static const std::map<std::string, Action> kActions = {{"stop", &ContainersAPI::StopContainer},
                                                           {"start", &ContainersAPI::StartContainer},
                                                           {"remove", &ContainersAPI::RemoveContainer},
                                                           {"restart", &ContainersAPI::RestartContainer}};
    auto run = kActions.find(action);
    if (run == kActions.end()) return base::Fail("unknown container action " + base::Quote(action));
    ContainersAPI* containers = services_.containers;
    if (containers == nullptr) return base::Fail("docker is not available on this session");
    if (auto st = (containers->*run->second)(id_, id); !st) return base::Fail(st.error());
    return action + " " + id;
  }

  Frontend& front_;
  // A copy taken at construction: a later Use does not reach adapters already handed out.
  const ServiceTools::Services services_;
  const std::string id_;
};

// A container service record as a generic map with its own JSON keys.
template <typename T>
base::Json AsMap(const T& record) {
  return framework::Codec<T>::Encode(record);
}

// Holds a reference, so it may be built only after the service pointer was tested, as
// ServiceTools::Containers does.
class ContainersAdapter : public aitools::ContainersReader {
 public:
  ContainersAdapter(ContainersAPI& containers, std::string id) : containers_(containers), id_(std::move(id)) {}
  base::Result<base::Json> InspectContainer(const std::string& id) override {
    auto d = containers_.InspectContainer(id_, id);
    if (!d) return base::Fail(d.error());
    return AsMap(*d);
  }
  base::Result<std::vector<base::Json>> ListContainers() override { return Maps(containers_.ListContainers(id_)); }
  base::Result<std::vector<base::Json>> ListImages() override { return Maps(containers_.ListImages(id_)); }

 private:
  // Turns a list of any record type into JSON maps, keeping the order. A failed listing passes its
  // error on; an empty one gives an empty vector.
  template <typename T>
  static base::Result<std::vector<base::Json>> Maps(base::Result<std::vector<T>> got) {
    if (!got) return base::Fail(got.error());
    std::vector<base::Json> out;
    for (const auto& r : *got) out.push_back(AsMap(r));
    return out;
  }
  ContainersAPI& containers_;
  const std::string id_;
};

// Works in two directions: SQL goes to the page as an event, and the view comes from what the
// database service reports for this id.
class WorkbenchAdapter : public aitools::DBWorkbench {
 public:
  WorkbenchAdapter(Frontend& front, DatabaseAPI* databases, std::string id)
      : front_(front), databases_(databases), id_(std::move(id)) {}
  // Needs no database service and waits for no answer: Ok says only that the event was emitted,
  // whatever `run` asks for.
  base::Status SetSQL(const base::Context&, const std::string& sql, bool run) override {
    front_.Emit("dbview:" + id_ + ":set-sql", base::Json{{"sql", sql}, {"run", run}});
    return base::Ok();
  }
  std::optional<aitools::DBViewSnapshot> View() override {
    if (databases_ == nullptr) return std::nullopt;
    DBViewReport r = databases_->View(id_);
    aitools::DBViewSnapshot s;
    s.sql = r.sql;
    s.last_error = r.last_error;
    s.redis_db = static_cast<int>(r.redis_db);
    s.redis_key = r.redis_key;
    // Optional parts are set only when reported, which the emptiness test below relies on.
    if (r.selected_table) s.selected_table = aitools::DBTableRef{r.selected_table->database, r.selected_table->schema, r.selected_table->table};
    if (r.last_result) {
      s.last_result = CopyResult(*r.last_result);
    }
    if (r.redis_value) {
      const DBRedisValue& v = *r.redis_value;
      // A JSON null becomes an empty optional, while the key's other details are still passed on.
      s.redis_value = aitools::DBRedisValue{v.db, v.key, v.type, v.ttl, v.size, v.value.is_null() ? std::nullopt : std::optional<base::Json>(v.value), v.truncated};
    }
    // A report with nothing in it counts as no view. redis_db is left out of the test, so a report
    // holding only redis_db 3 still gives an empty optional.
    if (s.sql.empty() && s.last_error.empty() && !s.selected_table && !s.last_result && s.redis_key.empty() &&
        !s.redis_value) {
      return std::nullopt;
    }
    return s;
  }

 private:
  Frontend& front_;
  DatabaseAPI* const databases_;
  const std::string id_;
};

}  // namespace

// A null service is passed along on purpose: the adapter reports it when a command is run.
std::shared_ptr<aitools::OneShotRunner> ServiceTools::Runner(const std::string& session_id) {
  return std::make_shared<SshRunner>(services_.containers, session_id);
}

std::shared_ptr<aitools::PTYWriter> ServiceTools::Keyboard(const std::string& session_id) {
  return std::make_shared<PtyWriter>(services_.sessions, session_id);
}

std::shared_ptr<aitools::SessionLister> ServiceTools::Sessions() {
  return std::make_shared<SessionListAdapter>(services_.sessions);
}

std::shared_ptr<aitools::AppFeatureInvoker> ServiceTools::Features(const std::string& session_id) {
  return std::make_shared<FeatureInvoker>(front_, services_, session_id);
}

std::shared_ptr<aitools::SFTPReader> ServiceTools::Files(const std::string& session_id) {
  // Null must stop here because SftpReader keeps a reference.
  if (services_.sftp == nullptr) return nullptr;
  return std::make_shared<SftpReader>(*services_.sftp, session_id);
}

std::shared_ptr<aitools::ContainersReader> ServiceTools::Containers(const std::string& session_id) {
  if (services_.containers == nullptr) return nullptr;
  // A failed probe and a plain "no" both give null. `!yes` has to come first, as a failed result
  // holds no value to read. The probe runs on every request for the adapter.
  if (auto yes = services_.containers->Available(session_id); !yes || !*yes) return nullptr;
  return std::make_shared<ContainersAdapter>(*services_.containers, session_id);
}

std::shared_ptr<aitools::DBWorkbench> ServiceTools::Workbench(const std::string& db_session_id) {
  return std::make_shared<WorkbenchAdapter>(front_, services_.databases, db_session_id);
}

}  // namespace quillo::app
