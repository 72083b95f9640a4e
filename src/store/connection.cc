/*
 * Turns the two kinds of saved record into JSON objects and back. Both writers leave out optional
 * members that are empty, and both readers go through DecodeObject, which settles null and
 * non-object input before any member is read. A member left out on writing leaves its target
 * untouched on reading, so the round trip holds only when decoding into a fresh record.
 */
#include "store/connection.h"

namespace quillo::store {

using base::Json;
using base::JsonGet;

Json ToJson(const Connection& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["host"] = c.host;
  j["port"] = c.port;
  j["user"] = c.user;
  j["authMode"] = c.auth_mode;
  if (!c.group.empty()) j["group"] = c.group;
  if (!c.tags.empty()) j["tags"] = c.tags;
  if (c.forward_agent) j["forwardAgent"] = true;
  j["createdAt"] = TimeJson(c.created_at);
  j["updatedAt"] = TimeJson(c.updated_at);
  return j;
}

base::Status FromJson(const Json& j, Connection& out) {
  return DecodeObject(j, [&] {
    // The braced list runs all the reads, left to right, before FirstError looks at the results. A
    // bad "port" therefore does not stop "tags" from being filled: on failure `out` may be partly
    // changed, and the leftmost error is the one reported.
    return FirstError({JsonGet(j, "id", out.id), JsonGet(j, "name", out.name), JsonGet(j, "host", out.host),
                       JsonGet(j, "port", out.port), JsonGet(j, "user", out.user),
                       JsonGet(j, "authMode", out.auth_mode), JsonGet(j, "group", out.group),
                       GetStrings(j, "tags", out.tags), JsonGet(j, "forwardAgent", out.forward_agent),
                       GetTime(j, "createdAt", out.created_at), GetTime(j, "updatedAt", out.updated_at)});
  });
}

Json ToJson(const DatabaseConnection& c) {
  Json j = Json::object();
  j["id"] = c.id;
  j["name"] = c.name;
  j["kind"] = c.kind;
  if (!c.host.empty()) j["host"] = c.host;
  // Port 0 stands for unset and comes back as the field's default of 0. The SSH record above
  // writes its port even when it is 0.
  if (c.port != 0) j["port"] = c.port;
  if (!c.user.empty()) j["user"] = c.user;
  if (!c.database.empty()) j["database"] = c.database;
  if (!c.group.empty()) j["group"] = c.group;
  if (!c.tags.empty()) j["tags"] = c.tags;
  if (!c.options.empty()) {
    Json opts = Json::object();
    for (const auto& [k, v] : c.options) opts[k] = v;  // std::map: ascending byte order
    j["options"] = std::move(opts);
  }
  j["createdAt"] = TimeJson(c.created_at);
  j["updatedAt"] = TimeJson(c.updated_at);
  return j;
}

base::Status FromJson(const Json& j, DatabaseConnection& out) {
  return DecodeObject(j, [&] {
    return FirstError({JsonGet(j, "id", out.id), JsonGet(j, "name", out.name), JsonGet(j, "kind", out.kind),
                       JsonGet(j, "host", out.host), JsonGet(j, "port", out.port), JsonGet(j, "user", out.user),
                       JsonGet(j, "database", out.database), JsonGet(j, "group", out.group),
                       GetStrings(j, "tags", out.tags), GetStringMap(j, "options", out.options),
                       GetTime(j, "createdAt", out.created_at), GetTime(j, "updatedAt", out.updated_at)});
  });
}

}  // namespace quillo::store
