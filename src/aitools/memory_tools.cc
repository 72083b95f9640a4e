// save_memory, recall_memory and delete_memory: the assistant's notes per connection.
#include "aitools/args.h"
#include "aitools/tool_set.h"
#include "base/files.h"
#include "base/format.h"

namespace quillo::aitools {

namespace {

bool HasMemory(const ToolContext& tc) { return tc.memory && !tc.connection_key.empty(); }

base::Result<std::string> SaveMemory(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!HasMemory(tc)) return base::Fail("no active connection to save memory for");
  std::string content = Str(args, "content");
  if (content.empty()) return base::Fail("content is required");
  auto entry = tc.memory->Add(tc.connection_key, content);
  if (!entry) return base::Fail(entry.error());
  std::string shown = entry->content.size() > 80 ? std::string(base::CutBytesUtf8(entry->content, 80)) + "…" : entry->content;
  return "saved memory " + base::Quote(shown) + " (id=" + entry->id + ") for " + tc.connection_key;
}

base::Result<std::string> RecallMemory(const base::Context&, const base::Json&, const ToolContext& tc) {
  if (!HasMemory(tc)) return base::Fail("no active connection to recall memory for");
  std::vector<MemoryEntry> entries = tc.memory->List(tc.connection_key);
  if (entries.empty()) return "no saved memory for " + tc.connection_key;
  base::Json list = base::Json::array();
  std::size_t used = 0;
  for (const auto& e : entries) {
    list.push_back(ToJson(e));
    used += e.content.size();
  }
  base::Json out = base::Json::object();
  out["connection"] = tc.connection_key;
  out["count"] = entries.size();
  out["entries"] = std::move(list);
  out["used_chars"] = used;
  return base::JsonCompact(out);
}

base::Result<std::string> DeleteMemory(const base::Context&, const base::Json& args, const ToolContext& tc) {
  if (!HasMemory(tc)) return base::Fail("no active connection to delete memory for");
  std::string id = Str(args, "id");
  if (id.empty()) return base::Fail("id is required");
  if (auto st = tc.memory->Delete(tc.connection_key, id); !st) return base::Fail(st.error());
  return "deleted memory " + id + " for " + tc.connection_key;
}

}  // namespace

std::shared_ptr<const Tool> SaveMemoryTool() {
  return MakeTool({
      "save_memory",
      "Save a durable fact about the current connection's host (paths, configs, conventions, gotchas) worth "
      "recalling next time you connect here. Content should be a concise, self-contained fact. The per-host budget "
      "is 2000 chars; if this returns a limit error, call recall_memory then delete_memory outdated entries and "
      "retry.",
      [] { return Schema({{"content", PropStr("The fact to remember, concise and self-contained.")}}, {"content"}); },
      SaveMemory,
  });
}

std::shared_ptr<const Tool> RecallMemoryTool() {
  return MakeTool({
      "recall_memory",
      "Recall all durable facts previously saved for the current connection's host (paths, configs, conventions, "
      "gotchas). Facts are NOT provided anywhere else - call this at the start of a task on a host you may have "
      "memory for, so you can reuse prior context instead of rediscovering it.",
      [] { return Schema({}); },
      RecallMemory,
  });
}

std::shared_ptr<const Tool> DeleteMemoryTool() {
  return MakeTool({
      "delete_memory",
      "Delete one saved memory entry by id for the current connection's host. Use to remove outdated facts and free "
      "the 2000-char budget. Find ids via recall_memory.",
      [] { return Schema({{"id", PropStr("The id of the memory entry to delete.")}}, {"id"}); },
      DeleteMemory,
  });
}

}  // namespace quillo::aitools
