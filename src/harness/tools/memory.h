// The "memory" tool: a small persistent notebook in two scopes, "project" (the workspace's
// ".yuq/memory.json") and "user" (the library home's "memory.json"), each a JSON list of
// {key, content, updated} entries capped at 4096 bytes as written.
//
// Both files are opened below their folder with no link followed on the way, so the project
// file is used only while the workspace's ".yuq" is a real folder in it (a checkout may carry
// a link there), and a project write passes the file policy's write check first.
//
// Thread safety: one process-wide lock serialises every call of the tool, so a read, change
// and write is one step with respect to all agents of the process.
#pragma once

#include <memory>
#include <string>

#include "harness/tools/fs_policy.h"
#include "harness/tools/registry.h"

namespace harness::tools {

inline constexpr std::size_t kMemoryCapBytes = 4096;

struct MemoryDeps {
  std::string workspace;           // project memory: WORKSPACE/.yuq/memory.json
  std::string home;                // user memory: HOME/memory.json
  std::shared_ptr<FsPolicy> fs;    // may be null: project writes unchecked
};

void RegisterMemory(Registry& registry, MemoryDeps deps);

}  // namespace harness::tools
