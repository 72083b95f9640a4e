// The records of the capability interfaces as JSON, fields in declared order, empty ones
// left out where the record says so.
#include "aitools/tool.h"

#include "base/format.h"

namespace quillo::aitools {

base::Json ToJson(const SessionInfo& v) {
  return base::Json{{"id", v.id}, {"kind", v.kind}, {"host", v.host}, {"user", v.user}, {"title", v.title}};
}

base::Json ToJson(const MemoryEntry& v) {
  return base::Json{{"id", v.id}, {"content", v.content}, {"createdAt", v.created_at}};
}

base::Json ToJson(const DBCatalogNode& v) {
  base::Json j = base::Json{{"kind", v.kind}, {"name", v.name}};
  if (v.count != 0) j["count"] = v.count;
  return j;
}

base::Json ToJson(const DBTableStructure& v) {
  base::Json j = base::Json::object();
  if (!v.database.empty()) j["database"] = v.database;
  if (!v.schema.empty()) j["schema"] = v.schema;
  j["table"] = v.table;
  base::Json cols = base::Json::array();
  for (const auto& c : v.columns) {
    base::Json col = base::Json{{"name", c.name}, {"type", c.type}, {"nullable", c.nullable}};
    if (!c.default_value.empty()) col["default"] = c.default_value;
    col["isPrimary"] = c.is_primary;
    col["position"] = c.position;
    cols.push_back(std::move(col));
  }
  j["columns"] = std::move(cols);
  j["rowCount"] = v.row_count;
  return j;
}

base::Json ToJson(const DBQueryResult& v) {
  base::Json j = base::Json::object();
  if (!v.columns.empty()) {
    base::Json cols = base::Json::array();
    for (const auto& c : v.columns) cols.push_back(base::Json{{"name", c.name}, {"type", c.type}});
    j["columns"] = std::move(cols);
  }
  if (!v.rows.empty()) {
    base::Json rows = base::Json::array();
    for (const auto& r : v.rows) rows.push_back(base::Json(r));
    j["rows"] = std::move(rows);
  }
  if (v.rows_returned != 0) j["rowsReturned"] = v.rows_returned;
  if (v.affected != 0) j["affected"] = v.affected;
  if (!v.message.empty()) j["message"] = v.message;
  if (v.truncated) j["truncated"] = true;
  if (v.elapsed_ms != 0) j["elapsedMs"] = v.elapsed_ms;
  return j;
}

namespace {

base::Json ToJson(const DBTableRef& v) {
  base::Json j = base::Json::object();
  if (!v.database.empty()) j["database"] = v.database;
  if (!v.schema.empty()) j["schema"] = v.schema;
  j["table"] = v.table;
  return j;
}

base::Json ToJson(const DBRedisValue& v) {
  base::Json j = base::Json{{"db", v.db}, {"key", v.key}, {"type", v.type}, {"ttl", v.ttl}, {"size", v.size}};
  if (v.value) j["value"] = *v.value;
  if (v.truncated) j["truncated"] = true;
  return j;
}

}  // namespace

base::Json ToJson(const DBViewSnapshot& v) {
  base::Json j = base::Json{{"driver", v.driver}};
  if (!v.sql.empty()) j["sql"] = v.sql;
  if (v.selected_table) j["selectedTable"] = ToJson(*v.selected_table);
  if (v.last_result) j["lastResult"] = ToJson(*v.last_result);
  if (!v.last_error.empty()) j["lastError"] = v.last_error;
  if (v.redis_db != 0) j["redisDb"] = v.redis_db;
  if (!v.redis_key.empty()) j["redisKey"] = v.redis_key;
  if (v.redis_value) j["redisValue"] = ToJson(*v.redis_value);
  return j;
}

void Registry::Register(std::shared_ptr<const Tool> tool) {
  std::string name = tool->Name();
  if (!tools_.contains(name)) order_.push_back(name);
  tools_[name] = std::move(tool);
}

std::vector<std::shared_ptr<const Tool>> Registry::All() const {
  std::vector<std::shared_ptr<const Tool>> out;
  out.reserve(order_.size());
  for (const auto& name : order_) out.push_back(tools_.find(name)->second);
  return out;
}

base::Result<std::string> Registry::Run(const base::Context& ctx, std::string_view name, std::string_view args,
                                        const ToolContext& tc) const {
  auto it = tools_.find(name);
  if (it == tools_.end()) return base::Fail("unknown tool " + base::Quote(name));
  return it->second->Run(ctx, args.empty() ? std::string_view("{}") : args, tc);
}

}  // namespace quillo::aitools
