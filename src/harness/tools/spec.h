// The built-in tool table: the 28 tool definitions the model sees (name, description, JSON
// Schema of the arguments), embedded at build time from tools.json and decoded once on
// first use; a table that does not decode stops the program.
//
// Thread safety: read-only after the first call; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/llm/tool.h"

namespace harness::tools {

// The table's names in table order (ascending by name).
const std::vector<std::string>& SpecNames();
// The row with exactly this name (case-sensitive), if any.
const llm::Tool* SpecDef(std::string_view name);

}  // namespace harness::tools
