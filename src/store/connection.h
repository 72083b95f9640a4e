// Saved records of the two list stores: `Connection` (an SSH connection, "connections.json")
// and `DatabaseConnection` ("databases.json"), with their JSON form. Secrets are never part
// of them; they live in the credential store under "conn:" + id and "secret:db:" + id.
//
// Plain values; copy freely between threads.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "store/record_json.h"

namespace quillo::store {

struct Connection {
  std::string id;
  std::string name;
  std::string host;
  int port = 0;
  std::string user;
  std::string auth_mode;  // "password", "key" or "agent"; empty means password
  std::string group;
  std::vector<std::string> tags;
  bool forward_agent = false;
  Time created_at;
  Time updated_at;
};

struct DatabaseConnection {
  std::string id;
  std::string name;
  std::string kind;
  std::string host;
  int port = 0;
  std::string user;
  std::string database;  // database name, or the file path for SQLite
  std::string group;
  std::vector<std::string> tags;
  std::map<std::string, std::string> options;
  Time created_at;
  Time updated_at;
};

// Keys in field order; "group", "tags", "forwardAgent" left out when empty.
base::Json ToJson(const Connection& c);
// `out` should be a fresh record; null leaves it as it is.
base::Status FromJson(const base::Json& j, Connection& out);

// Keys in field order; everything but "id", "name", "kind" and the times left out when empty.
base::Json ToJson(const DatabaseConnection& c);
base::Status FromJson(const base::Json& j, DatabaseConnection& out);

}  // namespace quillo::store
