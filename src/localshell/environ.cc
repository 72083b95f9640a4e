/*
 * Copies the process environment and extends PATH with the folders of kExtraPath that it lacks,
 * working on the copy alone.
 */
#include "localshell/environ.h"

#include <unistd.h>

#include <algorithm>
#include <string_view>

namespace quillo::localshell {
namespace {

constexpr std::string_view kExtraPath[] = {"/usr/local/bin", "/opt/homebrew/bin", "/opt/local/bin"};

// "/usr/local/bin/" names the same folder as "/usr/local/bin".
std::string_view TrimSlashes(std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // The size test in the loop keeps the root folder as "/" instead of trimming it to nothing.
  return dir;
}

}  // namespace

std::vector<std::string> CurrentEnviron() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> EnvironFrom(std::vector<std::string> env) {
  std::string_view path;
  for (const std::string& entry : env) {
    if (entry.starts_with("PATH=")) {
      path = std::string_view(entry).substr(5);
      break;
    }
  }
  std::vector<std::string_view> elements;
  // "<=" lets the loop run once more after a trailing colon, and once for an empty PATH, each
  // giving an empty element that matches no extra folder.
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    elements.push_back(TrimSlashes(path.substr(start, colon - start)));
    start = colon + 1;
  }
  std::string added;
  for (std::string_view dir : kExtraPath) {
    if (std::find(elements.begin(), elements.end(), dir) != elements.end()) continue;
    if (!added.empty()) added += ':';
    added += dir;
  }
  if (added.empty()) return env;
  // Built in full before the push_back, since `path` points into an element of `env` that may
  // move. PATH=/usr/bin:/usr/local/bin/ gives
  // PATH=/usr/bin:/usr/local/bin/:/opt/homebrew/bin:/opt/local/bin.
  std::string entry = "PATH=";
  if (!path.empty()) {
    entry += path;
    entry += ':';
  }
  entry += added;
  env.push_back(std::move(entry));
  return env;
}

std::vector<std::string> Environ() { return EnvironFrom(CurrentEnviron()); }

}  // namespace quillo::localshell
