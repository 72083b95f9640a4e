#include "harness/tools/paths.h"

#include <climits>
#include <cstdlib>
#include <vector>

#include <unistd.h>

namespace harness::tools {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return CleanPath(s);
}

std::optional<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return std::nullopt;
  return JoinPath(buf, path);
}

std::optional<std::string> EvalSymlinks(const std::string& path) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::string RealPath(const std::string& path) {
  if (auto r = EvalSymlinks(path)) return *r;
  std::string parent = path;
  std::string rest;
  while (true) {
    size_t slash = parent.find_last_of('/');
    std::string base = slash == std::string::npos ? parent : parent.substr(slash + 1);
    std::string up = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
    rest = rest.empty() ? base : base + "/" + rest;
    if (auto r = EvalSymlinks(up)) return JoinPath(*r, rest);
    if (up == parent || up == "/" || up == ".") return path;
    parent = up;
  }
}

bool PathWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return !path.empty() && path.front() == '/';
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

}  // namespace harness::tools
