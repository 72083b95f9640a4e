// Path helpers of the tools: lexical cleaning, absolute forms, link resolution of paths
// that may not exist yet.
//
// Thread safety: free functions (AbsPath reads the current folder).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace harness::tools {

// Lexical cleaning: repeated and trailing "/", "." and resolvable ".." removed; "" is ".".
std::string CleanPath(std::string_view path);
// Joins and cleans.
std::string JoinPath(std::string_view a, std::string_view b);
// The absolute cleaned form (relative to the current folder), or nullopt when that fails.
std::optional<std::string> AbsPath(std::string_view path);
// All links resolved; nullopt when the path does not exist or cannot be resolved.
std::optional<std::string> EvalSymlinks(const std::string& path);
// Links resolved on the longest existing parent, the rest appended; the path itself when
// nothing resolves.
std::string RealPath(const std::string& path);
// Whether `path` is `dir` or lies below it.
bool PathWithin(std::string_view path, std::string_view dir);

}  // namespace harness::tools
