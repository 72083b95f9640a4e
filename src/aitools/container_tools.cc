// list_containers, inspect_container, list_images and container_action: the docker engine of
// the session's host.
#include "aitools/args.h"
#include "aitools/tool_set.h"
#include "base/format.h"

namespace quillo::aitools {

namespace {

// Shared refusal text of the four tools below, given when the session has no container engine set.
constexpr const char* kNoDocker = "docker is not available on this session";

// Turns an engine listing into the tool's text. A failure passes through with its error unchanged;
// otherwise the entries go, in engine order, into an object with the single member `key`, so an
// engine without containers gives {"containers":[]} rather than an empty string. MapJson sorts the
// keys of each entry too, so equal data gives equal text.
base::Result<std::string> ListOf(std::string_view key, base::Result<std::vector<base::Json>> got) {
  if (!got) return base::Fail(got.error());
  base::Json list = base::Json::array();
  // `got` was taken by value, so its entries can be moved out instead of copied.
  for (auto& m : *got) list.push_back(std::move(m));
  base::Json out = base::Json::object();
  out[key] = std::move(list);
  return MapJson(out);
}

base::Result<std::string> ListContainers(const base::Context&, const base::Json&, const ToolContext& tc) {
  if (!tc.containers) return base::Fail(kNoDocker);
  return ListOf("containers", tc.containers->ListContainers());
}

base::Result<std::string> ListImages(const base::Context&, const base::Json&, const ToolContext& tc) {
  if (!tc.containers) return base::Fail(kNoDocker);
  return ListOf("images", tc.containers->ListImages());
}

// The id is checked before the engine is asked. Str gives "" for a missing or non-string member,
// so an id sent as a number is refused as well.
base::Result<std::string> InspectContainer(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!tc.containers) return base::Fail(kNoDocker);
  std::string id = Str(args, "id");
  if (id.empty()) return base::Fail("id is required");
  auto got = tc.containers->InspectContainer(id);
  if (!got) return base::Fail(got.error());
  return MapJson(*got);
}

// The engine pointer only shows that docker is there; the action itself goes through tc.features,
// which is why both are checked.
base::Result<std::string> ContainerAction(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!tc.containers) return base::Fail(kNoDocker);
  if (!tc.features) return base::Fail("container actions are not wired");
  std::string id = Str(args, "id"), action = Str(args, "action");
  if (id.empty() || action.empty()) return base::Fail("id and action are required");
  // The match is exact and case-sensitive: "stop" goes on, while "Stop" or "pause" ends here and
  // never reaches Invoke.
  if (action != "start" && action != "stop" && action != "restart" && action != "remove") {
    return base::Fail("unknown action " + base::Quote(action));
  }
  auto text = tc.features->Invoke("container_action",
                                  base::Json{{"sessionId", tc.session_id}, {"id", id}, {"action", action}});
  if (!text) return base::Fail(text.error());
  // An empty reply still has to tell the caller something, so action and id stand in for it:
  // "restart web1".
  return text->empty() ? action + " " + id : *text;
}

}  // namespace

std::shared_ptr<const Tool> ListContainersTool() {
  return MakeTool({
      "list_containers",
      "List Docker containers on the active session's host (remote docker for SSH sessions, local docker for local "
      "shells). Returns id, name, image, state, status, ports.",
      [] { return Schema({}); },
      ListContainers,
  });
}

std::shared_ptr<const Tool> InspectContainerTool() {
  return MakeTool({
      "inspect_container",
      "Inspect a Docker container: image, status, IP, command, entrypoint, ports, mounts, labels.",
      [] { return Schema({{"id", PropStr("Container id or name.")}}, {"id"}); },
      InspectContainer,
  });
}

std::shared_ptr<const Tool> ListImagesTool() {
  return MakeTool({
      "list_images",
      "List Docker images on the active session's host. Returns id, tag, size, created.",
      [] { return Schema({}); },
      ListImages,
  });
}

std::shared_ptr<const Tool> ContainerActionTool() {
  return MakeTool({
      "container_action",
      "Perform a state-changing action on a Docker container: start, stop, restart, or remove. Destructive.",
      [] {
        // The required list only describes the call. ContainerAction checks both members again
        // itself.
        return Schema({{"id", PropStr("Container id or name.")},
                       {"action", PropStr("One of: start, stop, restart, remove.")}},
                      {"id", "action"});
      },
      ContainerAction,
  });
}

}  // namespace quillo::aitools
