/*
 * Decodes the embedded JSON list of tool definitions on first use and answers lookups from that
 * one table.
 */
#include "harness/tools/spec.h"

#include <cstdio>
#include <cstdlib>

#include "base/json.h"

namespace harness::tools {

namespace internal {
extern const char kToolsJson[];
}

namespace {

namespace qb = quillo::base;

// The table is part of the program, so a bad one cannot be handled at run time: the process aborts
// with the reason.
[[noreturn]] void BadToolTable(const std::string& msg) {
  std::fprintf(stderr, "tools: parse embedded tools.json: %s\n", msg.c_str());
  std::fflush(stderr);
  std::abort();
}

// Both lists have the same order, that of the JSON.
struct Table {
  std::vector<llm::Tool> rows;
  std::vector<std::string> names;
};

Table Decode() {
  qb::Result<qb::Json> parsed = qb::JsonParse(internal::kToolsJson);
  if (!parsed) BadToolTable(parsed.error().message());
  if (!parsed->is_array()) BadToolTable("want a list of tool definitions");
  Table t;
  for (const qb::Json& item : *parsed) {
    llm::Tool tool;
    if (!item.is_object()) BadToolTable("want an object per tool");
    if (auto st = qb::JsonGet(item, "name", tool.name); !st) BadToolTable(st.error().message());
    if (auto st = qb::JsonGet(item, "description", tool.description); !st) BadToolTable(st.error().message());
    const qb::Json* params = qb::JsonField(item, "parameters");
    if (params == nullptr || !params->is_object()) BadToolTable("tool " + tool.name + ": want parameters object");
    tool.parameters = *params;
    // The name must be copied before the next line moves the tool away.
    t.names.push_back(tool.name);
    t.rows.push_back(std::move(tool));
  }
  return t;
}

// Initialisation of a local static is thread-safe, and the table is never changed afterwards, so
// pointers into it stay valid.
const Table& TheTable() {
  static const Table table = Decode();
  return table;
}

}  // namespace

const std::vector<std::string>& SpecNames() { return TheTable().names; }

// Returns null for an unknown name; with duplicates the first wins.
const llm::Tool* SpecDef(std::string_view name) {
  for (const llm::Tool& t : TheTable().rows) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

}  // namespace harness::tools
