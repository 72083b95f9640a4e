// The file tools of the agent on this machine: "read", "write", "edit", "glob" and "grep",
// working inside the harness's workspace as its file policy allows, with long search
// results saved to the artifacts store. GlobFiles and GrepFiles are the walkers behind the
// two search tools: depth-first, names in byte order, links not followed, ".git", ".hg" and
// ".svn" below the search folder skipped.
//
// Thread safety: the handlers and the walkers may run on several threads at once; the
// policy and the store they share are thread-safe. A LineMatcher is immutable once made.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "harness/tools/artifacts.h"
#include "harness/tools/fs_policy.h"
#include "harness/tools/registry.h"

namespace re2 {
class RE2;
}

namespace harness::tools {

// Registers "read", "write", "edit", "glob" and "grep", in this order.
void RegisterFs(Registry& registry, std::string workspace, std::shared_ptr<FsPolicy> policy,
                std::shared_ptr<Artifacts> artifacts);

// A pattern without "/" matches the last path element; otherwise element by element, "**"
// standing for any number of whole elements.
bool MatchGlob(std::string_view pattern, std::string_view rel);
// The regular expression of grep's include filter ("*.{js,jsx}" -> ^[^/]*\.(?:js|jsx)$).
std::string GlobToRegex(std::string_view glob);

// Files under `root` matching `pattern`, relative to it, newest first (ties by path). The walk
// stops early once ctx ends; the caller reports that.
std::vector<std::string> GlobFiles(std::string_view pattern, const std::string& root,
                                   const quillo::base::Context& ctx = quillo::base::Context::Background());

// One grep expression (RE2 syntax), tested line by line.
class LineMatcher {
 public:
  // The error is RE2's description of the fault.
  static quillo::base::Result<LineMatcher> Compile(std::string_view pattern);

  bool MatchLine(std::string_view line) const;
  // Calls `fn` with each matching line (numbered from 1, its carriage return kept) in order
  // until it returns false. A final line feed ends the last line; it starts no empty one.
  void ForEachMatch(std::string_view text, const std::function<bool(std::size_t, std::string_view)>& fn) const;

  // The start of the first line at or after `from` that may hold a match, or npos.
  std::size_t NextCandidate(std::string_view text, std::size_t from) const;

  std::shared_ptr<const re2::RE2> line_;  // the expression as given
  std::shared_ptr<const re2::RE2> scan_;  // multi-line form that never crosses a line feed
  std::string literal_;                   // set when the pattern has no special characters
};

// Hands each "path" header line (match false) and "N:line" match line (match true) to `emit`
// as it is found, until `emit` returns false or ctx ends; `include` filters file names
// (nullptr for none).
void GrepEach(const LineMatcher& re, const std::string& root, const re2::RE2* include, const quillo::base::Context& ctx,
              const std::function<bool(std::string_view entry, bool match)>& emit);
// GrepEach collected; a limit of zero or less means no limit on matches.
std::vector<std::string> GrepFiles(const LineMatcher& re, const std::string& root, const re2::RE2* include,
                                   int limit, const quillo::base::Context& ctx = quillo::base::Context::Background());

}  // namespace harness::tools
