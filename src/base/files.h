// Files as the stores and tools need them.
//
// WriteFileAtomic writes a temporary file in the same folder, fsyncs it, applies `mode`,
// renames it over `path` and fsyncs the folder; on any failure the temporary is removed and
// the old file stays whole. Errors name the step and the path.
//
// Thread safety: free functions; concurrent writers of one path must serialise themselves.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::base {

extern const Error kFileNotFound;  // "file does not exist"; wrapped by ReadFile for ENOENT

Result<std::string> ReadFile(const std::string& path);
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);
// Creates `path` and its missing parents with `mode`; an existing folder keeps its mode
// unless `force_mode`.
Status MakeDirs(const std::string& path, mode_t mode, bool force_mode = false);
bool PathExists(const std::string& path);

// Unicode code points of UTF-8 text (an invalid byte counts as one).
std::size_t CodePointCount(std::string_view s);
// The first `n` code points of `s` (never splits a sequence).
std::string_view CutCodePoints(std::string_view s, std::size_t n);
// The longest prefix of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view CutBytesUtf8(std::string_view s, std::size_t max_bytes);

// RFC 3339 with fractional seconds (nanoseconds, trailing zeros dropped) and the local
// zone's offset, as Go's time.RFC3339Nano: "2026-12-15T07:48:18.123456789+01:00"
// (UTC: "…Z").
std::string FormatRfc3339(std::chrono::system_clock::time_point t);
// The same with exactly three fraction digits (milliseconds, truncated), as log records use:
// "2026-12-15T07:48:18.120+01:00".
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point t);
// Accepts "YYYY-MM-DDTHH:MM:SS", an optional fraction of any length (digits past the ninth
// are dropped) and "Z" or "±HH:MM".
Result<std::chrono::system_clock::time_point> ParseRfc3339(std::string_view s);

}  // namespace quillo::base
