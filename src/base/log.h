// The structured logger: one text record a line on standard error,
//   time=2026-12-15T07:48:18.123+01:00 level=INFO msg="app data dir unavailable; falling back to cwd" err="…"
// Keys and values that are empty or hold spaces, quotes, '=' or non-printable characters are
// quoted (%q), so a record always stays on one line. Times are local ("Z" for UTC), in
// milliseconds. Levels below the minimum are dropped.
//
// Thread safety: every method may be called from any thread; a record is written whole.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace quillo::base {

enum class LogLevel { kInfo, kWarn, kError };

using LogAttr = std::pair<std::string_view, std::string>;

class Logger {
 public:
  explicit Logger(LogLevel min = LogLevel::kInfo);
  // Test hook: records go to `sink` (one call a record, no final line break) instead of
  // standard error; the sink may be called from several threads at once.
  explicit Logger(LogLevel min, std::function<void(std::string_view line)> sink);

  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs = {}) const;
  void Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const;

 private:
  LogLevel min_;
  std::function<void(std::string_view)> sink_;
};

}  // namespace quillo::base
