/*
 * Builds each record as one string and passes it to the sink in a single call. Info, Warn and
 * Error only choose the level; Log drops what is below the minimum before it formats anything. The
 * default sink, WriteStderr, adds the line break and writes to standard error. No lock is taken,
 * so calls from several threads can reach the sink together.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/files.h"
#include "base/format.h"
#include "base/utf8.h"

namespace quillo::base {
namespace {

// Empty texts, spaces, '=', quotes, control and non-printable characters and invalid bytes
// need quoting; anything else is written bare so records stay easy to grep.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune < 0x80) {
      const char32_t c = d.rune;
      // A space or '=' left bare would blur where one key=value pair ends and the next begins.
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7F) return true;
    } else if ((d.rune == kReplacementChar && d.size == 1) || !IsPrintRune(d.rune)) {
      return true;
    }
    i += d.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

const char* LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

void WriteStderr(std::string_view line) {
  // The line break joins the record before writing, so both normally go out in one write; a
  // separate one would let another thread's record land between them. After a partial write the
  // loop sends the rest.
  std::string record(line);
  record.push_back('\n');
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

Logger::Logger(LogLevel min) : min_(min), sink_(WriteStderr) {}

Logger::Logger(LogLevel min, std::function<void(std::string_view line)> sink) : min_(min), sink_(std::move(sink)) {}

void Logger::Info(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kInfo, msg, attrs);
}

void Logger::Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kWarn, msg, attrs);
}

void Logger::Error(std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  Log(LogLevel::kError, msg, attrs);
}

void Logger::Log(LogLevel level, std::string_view msg, std::initializer_list<LogAttr> attrs) const {
  // Relies on LogLevel being declared in rising order of severity. Calling an empty std::function
  // would throw, so a Logger built with one stays silent.
  if (level < min_ || !sink_) return;
  std::string line = "time=" + FormatRfc3339Millis(std::chrono::system_clock::now());
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const auto& [key, value] : attrs) {
    line.push_back(' ');
    AppendText(line, key);
    line.push_back('=');
    AppendText(line, value);
  }
  sink_(line);
}

}  // namespace quillo::base
