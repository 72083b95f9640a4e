// Container, image and network listings, inspection and actions of the container service.
#include <cctype>

#include "app/containers/containers_api.h"
#include "base/format.h"
#include "base/lines.h"
#include "docker/command.h"
#include "docker/parse.h"

namespace quillo::app {
namespace {

using docker::JsonText;
using docker::Quote;

// docker's "CreatedAt" text; podman's is "1 second ago", its "Created" Unix seconds.
std::int64_t CreatedOf(const base::Json& o) {
  // A zero from ParseTime is taken as "no usable time", and only then is the numeric "Created"
  // member read.
  std::int64_t t = docker::ParseTime(JsonText(o, "CreatedAt"));
  return t != 0 ? t : docker::JsonInt(o, "Created");
}

// docker's "Ports" text, or podman's list of bindings in docker's words.
std::string PortsOf(const base::Json& o) {
  const base::Json* ports = base::JsonField(o, "Ports");
  // An array is the podman form and is put together below; text or a missing member goes through
  // JsonText instead.
  if (ports == nullptr || !ports->is_array()) return JsonText(o, "Ports");
  std::string out;
  for (const base::Json& p : *ports) {
    if (!p.is_object()) continue;
    std::string host = JsonText(p, "host_ip");
    if (!out.empty()) out += ", ";
    out += (host.empty() ? "0.0.0.0" : host) + ":" + std::to_string(docker::JsonInt(p, "host_port")) + "->" +
           std::to_string(docker::JsonInt(p, "container_port")) + "/" + JsonText(p, "protocol");
  }
  return out;
}

ContainerView ToContainer(const base::Json& o) {
  ContainerView v;
  v.id = JsonText(o, "ID");
  v.name = docker::JsonFirstText(o, "Names");
  // Only one leading slash is dropped, so "/web" and "web" give the same name.
  if (v.name.starts_with('/')) v.name.erase(0, 1);
  v.image = JsonText(o, "Image");
  v.status = JsonText(o, "Status");
  v.state = JsonText(o, "State");
  // Without a "State" member the state is the first word of the status in lower case: "Exited (0)
  // 2 minutes ago" gives "exited". A status of a single word has no blank, so find_first_of
  // returns npos and substr keeps it whole.
  if (v.state.empty()) {
    std::string_view status = base::TrimSpace(v.status);
    std::string_view first = status.substr(0, status.find_first_of(" \t"));
    // The cast to unsigned char is needed because tolower is undefined for negative char values.
    for (char c : first) v.state += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  v.created = CreatedOf(o);
  v.ports = PortsOf(o);
  return v;
}

ImageView ToImage(const base::Json& o) {
  ImageView v;
  v.id = JsonText(o, "ID");
  v.tag = JsonText(o, "Repository");
  std::string tag = JsonText(o, "Tag");
  if (!tag.empty() && tag != "<none>") v.tag += ":" + tag;
  if (v.tag.empty()) {
    // podman names an image by its whole references.
    v.tag = docker::JsonFirstText(o, "Names");
    if (v.tag.empty()) v.tag = "<none>";
  }
  const base::Json* size = base::JsonField(o, "Size");
  // A numeric size is taken as it is; a text size such as "187MB" has to be parsed into a number.
  v.size = size != nullptr && size->is_number() ? docker::JsonInt(o, "Size") : docker::ParseHumanSize(JsonText(o, "Size"));
  v.created = CreatedOf(o);
  return v;
}

// Looks up a member without failing: a value that is not an object, or lacks the key, gives one
// shared null. Lookups can therefore be nested, as ToDetail does for HostConfig and RestartPolicy.
// The static null outlives the call, which keeps the returned reference valid.
const base::Json& Member(const base::Json& o, std::string_view key) {
  static const base::Json kNull;
  const base::Json* v = o.is_object() ? base::JsonField(o, key) : nullptr;
  return v != nullptr ? *v : kNull;
}

// Flattens one inspect object into the record for the page. Missing sections arrive as the null
// from Member, so each loop below first checks that it has an array or object to walk.
ContainerDetail ToDetail(const base::Json& o) {
  ContainerDetail d;
  d.id = JsonText(o, "Id");
  d.name = JsonText(o, "Name");
  if (d.name.starts_with('/')) d.name.erase(0, 1);
  const base::Json& config = Member(o, "Config");
  d.image = JsonText(config, "Image");
  d.status = JsonText(Member(o, "State"), "Status");
  d.created = JsonText(o, "Created");
  const base::Json& settings = Member(o, "NetworkSettings");
  const base::Json& networks = Member(settings, "Networks");
  if (networks.is_object()) {
    for (const auto& [name, net] : networks.items()) {
      std::string ip = JsonText(net, "IPAddress");
      if (!ip.empty()) {
        d.ip = std::move(ip);
        break;
      }
    }
  }
  // The trim removes the joining blank when the path or the arguments are empty. Its view points
  // into the temporary sum, so it is copied to a string within the same expression.
  d.command = std::string(base::TrimSpace(JsonText(o, "Path") + " " + docker::JsonWords(o, "Args")));
  d.entrypoint = docker::JsonWords(config, "Entrypoint");
  d.cmd = docker::JsonWords(config, "Cmd");
  d.restart = JsonText(Member(Member(o, "HostConfig"), "RestartPolicy"), "Name");
  d.ports = docker::FormatPorts(settings);
  const base::Json& mounts = Member(o, "Mounts");
  if (mounts.is_array()) {
    for (const base::Json& m : mounts) {
      if (!m.is_object()) continue;
      d.mounts.push_back(MountView{.type = JsonText(m, "Type"),
                                   .source = JsonText(m, "Source"),
                                   .destination = JsonText(m, "Destination"),
                                   .mode = JsonText(m, "Mode"),
                                   .rw = docker::JsonBool(m, "RW")});
    }
  }
  const base::Json& labels = Member(config, "Labels");
  if (labels.is_object()) {
    for (const auto& [k, v] : labels.items()) {
      // Labels with a value that is not text are left out, since get<std::string>() would throw on
      // them.
      if (v.is_string()) d.labels[k] = v.get<std::string>();
    }
  }
  return d;
}

// Gives the member names of "ID|name,name," lines to the networks they belong to.
void AddMembers(std::vector<NetworkView>& rows, std::string_view output) {
  base::LineSplitter lines(docker::kMaxJsonLine, [&](std::string_view raw, bool) {
    std::string_view line = base::TrimSpace(raw);
    std::size_t bar = line.find('|');
    // A line without a bar carries no id and is skipped.
    if (bar == std::string_view::npos) return;
    std::string_view id = line.substr(0, bar);
    std::string_view names = base::TrimSpace(line.substr(bar + 1));
    // The inspect template writes a comma after every name, so "web,db," has to lose its last one.
    // A network without containers has nothing after the bar and keeps its empty member text.
    if (names.ends_with(',')) names.remove_suffix(1);
    if (names.empty()) return;
    for (NetworkView& row : rows) {
      // "docker network ls" prints shortened ids while inspect prints full ones, so either id may
      // be the prefix of the other. The first matching row takes the names.
      if (id.starts_with(row.id) || std::string_view(row.id).starts_with(id)) {
        row.containers = std::string(names);
        return;
      }
    }
  });
  lines.Feed(output);
  lines.Finish();
}

}  // namespace

base::Result<std::vector<ContainerView>> ParseContainerLines(std::string_view output) {
  std::vector<ContainerView> rows;
  // A failure part way through the output discards the rows gathered so far, so callers get the
  // whole list or an error.
  base::Status st = docker::ForEachJSONObject(output, [&](const base::Json& o) { rows.push_back(ToContainer(o)); });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Result<std::vector<ImageView>> ParseImageLines(std::string_view output) {
  std::vector<ImageView> rows;
  base::Status st = docker::ForEachJSONObject(output, [&](const base::Json& o) { rows.push_back(ToImage(o)); });
  if (!st) return base::Fail(st.error());
  return rows;
}

base::Result<std::vector<ContainerView>> ContainersAPI::ListContainers(const std::string& session_id) {
  // The -a flag brings in stopped containers as well as running ones.
  auto out = RunWrapped(session_id, "docker ps -a --format '{{json .}}'", kDockerCommandLimit);
  if (!out) return base::Fail(out.error());
  return ParseContainerLines(*out);
}

base::Result<std::vector<ImageView>> ContainersAPI::ListImages(const std::string& session_id) {
  auto out = RunWrapped(session_id, "docker image ls --format '{{json .}}'", kDockerCommandLimit);
  if (!out) return base::Fail(out.error());
  return ParseImageLines(*out);
}

// Works in two steps: the first command gives the rows, and a single inspect over all their ids
// then fills in the members. Only a failure of the first step fails the call.
base::Result<std::vector<NetworkView>> ContainersAPI::ListNetworks(const std::string& session_id) {
  auto out = RunWrapped(session_id, "docker network ls --format '{{json .}}'", kDockerCommandLimit);
  if (!out) return base::Fail(out.error());
  std::vector<NetworkView> rows;
  base::Status st = docker::ForEachJSONObject(*out, [&](const base::Json& o) {
    rows.push_back(NetworkView{.id = JsonText(o, "ID"),
                               .name = JsonText(o, "Name"),
                               .driver = JsonText(o, "Driver"),
                               .scope = JsonText(o, "Scope"),
                               .containers = ""});
  });
  if (!st) return base::Fail(st.error());
  // The inspect command needs at least one id, so an empty list returns before it is built.
  if (rows.empty()) return rows;
  // Prints one line for each network in the form AddMembers reads, such as "3f2a|web,db,".
  std::string command =
      "docker network inspect --format '{{.Id}}|{{range $k,$v := .Containers}}{{$v.Name}},{{end}}' --";
  for (const NetworkView& row : rows) command += " " + Quote(row.id);
  // Without membership the rows still stand.
  if (auto members = RunOn(session_id, command, kDockerCommandLimit)) AddMembers(rows, *members);
  return rows;
}

base::Result<ContainerDetail> ContainersAPI::InspectContainer(const std::string& session_id, const std::string& id) {
  auto out = RunWrapped(session_id, "docker inspect --format '{{json .}}' -- " + Quote(id), kDockerCommandLimit);
  if (!out) return base::Fail(out.error());
  auto doc = base::JsonParse(base::TrimSpace(*out));
  // podman prints its one object inside a list.
  if (doc && doc->is_array() && doc->size() == 1) doc = base::Json((*doc)[0]);
  // A parse failure, an empty list and a list of several objects all end in this one error.
  if (!doc || !doc->is_object()) return base::Fail("unexpected docker inspect output");
  return ToDetail(*doc);
}

base::Status ContainersAPI::StartContainer(const std::string& session_id, const std::string& id) {
  // Here and in the other actions, "--" ends the options, so an id that begins with "-" is still
  // read as an id, and Quote keeps it one shell word.
  return DockerRun(session_id, "docker start -- " + Quote(id));
}

base::Status ContainersAPI::StopContainer(const std::string& session_id, const std::string& id) {
  return DockerRun(session_id, "docker stop -- " + Quote(id));
}

base::Status ContainersAPI::RestartContainer(const std::string& session_id, const std::string& id) {
  return DockerRun(session_id, "docker restart -- " + Quote(id));
}

base::Status ContainersAPI::RemoveContainer(const std::string& session_id, const std::string& id) {
  // Without a force flag docker refuses to remove a running container, and that refusal comes back
  // as the status.
  return DockerRun(session_id, "docker rm -- " + Quote(id));
}

base::Result<std::string> ContainersAPI::CreateContainer(const std::string& session_id, const std::string& name,
                                                         const std::string& image, const std::string& command,
                                                         const std::vector<std::string>& ports,
                                                         const std::vector<std::string>& volumes) {
  std::string_view img = base::TrimSpace(image);
  if (img.empty()) return base::Fail("image is required");
  // No image reference begins with "-": such a value is a slipped-in option.
  if (img.front() == '-') return base::Fail("invalid image " + base::Quote(img) + ": it begins with \"-\"");
  // The command is split first and each word is quoted on its own below, so "nginx -t" reaches the
  // container as two arguments and not one. A command that cannot be split fails before anything
  // runs.
  auto words = docker::SplitWords(command);
  if (!words) return base::Fail(words.error());
  std::string line = "docker run -d";
  // Joining the value with "=" keeps a name that begins with "-" from being read as another
  // option. Blank names, ports and volumes are left out.
  if (std::string_view n = base::TrimSpace(name); !n.empty()) line += " --name=" + Quote(n);
  for (const std::string& p : ports) {
    if (std::string_view t = base::TrimSpace(p); !t.empty()) line += " --publish=" + Quote(t);
  }
  for (const std::string& v : volumes) {
    if (std::string_view t = base::TrimSpace(v); !t.empty()) line += " --volume=" + Quote(t);
  }
  // The order matters: docker takes what follows the image as the container's command, so every
  // option must come before this point.
  line += " -- " + Quote(img);
  for (const std::string& w : *words) line += " " + Quote(w);
  // docker run first pulls an image the host lacks, and this call is bound by kDockerRunLimit in
  // place of kDockerCommandLimit.
  auto out = RunWrapped(session_id, line, kDockerRunLimit);
  if (!out) return base::Fail(out.error());
  // With -d docker prints the new container's id, which is returned without its line end.
  return std::string(base::TrimSpace(*out));
}

base::Status ContainersAPI::CreateNetwork(const std::string& session_id, const std::string& name,
                                          const std::string& driver) {
  std::string_view n = base::TrimSpace(name);
  if (n.empty()) return base::Fail("empty network name");
  std::string line = "docker network create";
  // "bridge" is docker's default driver, so naming it or leaving the driver blank builds the same
  // command.
  if (std::string_view d = base::TrimSpace(driver); !d.empty() && d != "bridge") line += " --driver=" + Quote(d);
  line += " -- " + Quote(n);
  return DockerRun(session_id, line);
}

base::Status ContainersAPI::ConnectNetwork(const std::string& session_id, const std::string& network,
                                           const std::string& container) {
  std::string_view c = base::TrimSpace(container);
  if (c.empty()) return base::Fail("empty container");
  return DockerRun(session_id, "docker network connect -- " + Quote(network) + " " + Quote(c));
}

base::Status ContainersAPI::RemoveNetwork(const std::string& session_id, const std::string& id) {
  return DockerRun(session_id, "docker network rm -- " + Quote(id));
}

}  // namespace quillo::app
