// The environment as tests and benchmarks read it: whether this is a CI run, and variables
// with a fallback. Plain functions with no test framework behind them, so benchmarks share
// them too; call from any thread (they only read the environment).
#pragma once

#include <cstdlib>
#include <string>

namespace quillo::testing {

inline bool UnderCI() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

// The variable's value, or `fallback` when it is unset or empty.
inline std::string EnvOr(const char* name, std::string fallback = "") {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace quillo::testing
