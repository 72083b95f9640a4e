// The environment for local child processes.
//
// Environ is this program's environment with "/usr/local/bin", "/opt/homebrew/bin" and
// "/opt/local/bin" added to PATH when they are not already among its elements (a desktop
// start often lacks them); the extended PATH is appended as the last entry, so it wins over
// the earlier one in the child.
//
// Thread safety: free functions; they read the environment, which nothing here changes.
#pragma once

#include <string>
#include <vector>

namespace quillo::localshell {

// This program's environment as "NAME=value" entries.
std::vector<std::string> CurrentEnviron();

// `env` with the PATH rule applied (PATH read as getenv would: the first entry).
std::vector<std::string> EnvironFrom(std::vector<std::string> env);

// EnvironFrom(CurrentEnviron()).
std::vector<std::string> Environ();

}  // namespace quillo::localshell
