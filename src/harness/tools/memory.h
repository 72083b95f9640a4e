// The "memory" tool: a small persistent notebook in two scopes, "project" (the workspace's
// ".yuq/memory.json") and "user" (the library home's "memory.json"), each a JSON list of
// {key, content, updated} entries capped at 4096 bytes as written.
//
// Thread safety: one process-wide lock serialises every call of the tool, so a read, change
// and write is one step with respect to all agents of the process.
#pragma once

#include <string>

#include "harness/tools/registry.h"

namespace harness::tools {

inline constexpr std::size_t kMemoryCapBytes = 4096;

struct MemoryDeps {
  std::string project_path;
  std::string user_path;
};

void RegisterMemory(Registry& registry, MemoryDeps deps);

}  // namespace harness::tools
