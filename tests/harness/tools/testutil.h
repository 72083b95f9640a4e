// Small helpers for the tool tests: temporary folders, files, and running one tool call.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "base/context.h"
#include "harness/tools/registry.h"

namespace harness::tools::testing {

// A fresh folder under the temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "htools-test-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) std::abort();
    // Links resolved, so that tests compare against the paths the tools report.
    path_ = std::filesystem::canonical(templ).string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

inline void WriteText(const std::string& path, std::string_view data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline mode_t ModeOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The artifacts file "KIND-N-R.txt" (R: 16 hex digits) in `dir`; empty when there is none.
inline std::string ArtifactPath(const std::string& dir, std::string_view kind, int n) {
  const std::string prefix = std::string(kind) + "-" + std::to_string(n) + "-";
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = e.path().filename().string();
    if (name.size() == prefix.size() + 16 + 4 && name.starts_with(prefix) && name.ends_with(".txt") &&
        name.find_first_not_of("0123456789abcdef", prefix.size()) == prefix.size() + 16) {
      return e.path().string();
    }
  }
  return "";
}

// Runs one call through the registry, as the agent does.
inline Result Call(const Registry& r, std::string_view tool, std::string_view args,
                   const quillo::base::Context& ctx = quillo::base::Context::Background()) {
  return r.Execute(ctx, tool, args);
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace harness::tools::testing
