// The "ralph" tool: a loop of fresh foreground workers (sub-agents without history) toward
// one fixed objective, ending on a worker's COMPLETE or BLOCKER line or at the round limit.
// The workspace is the only memory that crosses rounds.
//
// Thread safety: one loop at a time in the whole process (an atomic flag); the loop runs
// on the root's tool-call task, one worker at a time.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "harness/agent/agent.h"
#include "harness/agent/subagents.h"
#include "harness/tools/registry.h"

namespace harness::agent {

enum class RalphKind { kComplete, kBlocker, kProgress };

// The first line (trimmed) beginning with "COMPLETE:" or "BLOCKER:" decides; else progress.
std::pair<RalphKind, std::string> ParseRalphReport(std::string_view report);

// `root` and `mgr` must outlive the root's turns.
void RegisterRalph(tools::Registry& registry, Agent* root, Manager* mgr);

}  // namespace harness::agent
