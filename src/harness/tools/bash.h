// The "bash" tool: one `bash -c` per call, in the foreground with a time limit or as a
// background stream job. Output (standard output and error merged) beyond the kept tail of
// 65,536 bytes streams to an artifacts file as it arrives, so a chatty command never grows
// the program's memory. Under the write-workspace and read-workspace flags each command's
// process tree runs under the kernel sandbox (sandbox.h): bubblewrap, else Landlock; every
// answer carries what the sandbox here does not enforce (ConfinementNote), and where there
// is none it says bash is unconfined. Under write-workspace a failure
// that looks like a sandbox denial asks the host whether the command may run again,
// unconfined. A background run's leftover processes die with it.
//
// Commands get the program's environment without its model credential (OPENAI_API_KEY),
// then the entries of `env` (later entries win).
//
// Thread safety: calls may run concurrently; each runs its own process. The last-denied
// slot is per registration.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/tools/artifacts.h"
#include "harness/tools/fs_policy.h"
#include "harness/tools/host.h"
#include "harness/tools/jobs.h"
#include "harness/tools/registry.h"
#include "harness/tools/sandbox.h"

namespace harness::tools {

struct BashDeps {
  std::string workspace;
  std::shared_ptr<FsPolicy> fs;            // may be null: both flags off
  std::shared_ptr<JobManager> jobs;        // receives background runs
  std::shared_ptr<Artifacts> artifacts;    // receives long output
  HostGetter host;                         // may be empty
  std::function<std::vector<std::string>()> env;  // extra "NAME=value" entries; may be empty
  std::optional<SandboxKind> sandbox;      // empty: the best one this system offers
  // Folders bash may never write, whatever the workspace (the program's data, the library's
  // home); the artifacts folder is kept so too.
  std::vector<std::string> protect;
};

void RegisterBash(Registry& registry, BashDeps deps);

}  // namespace harness::tools
