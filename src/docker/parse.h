// Readers of docker's output: JSON lines as every listing asks for them, port bindings of
// "docker inspect", docker's time stamps and its human-readable sizes.
//
// Thread safety: free functions on values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace quillo::docker {

// The longest line ForEachJSONLine reads; a longer one ends the scan.
inline constexpr std::size_t kMaxJsonLine = 1 << 20;

// Each line (LF, optional CR before it) that, trimmed, starts with "{" and parses as one
// JSON object, in output order; other lines (warnings, blanks, broken JSON) are skipped.
void ForEachJSONLine(std::string_view output, const std::function<void(const base::Json& object)>& fn);

// "80/tcp -> 0.0.0.0:8080, …" from the network settings of "docker inspect".
std::string FormatPorts(const base::Json& network_settings);

// Unix seconds of an RFC 3339 time or of "2024-05-01 10:20:30 +0000 UTC" (with or without
// the zone name); 0 for anything else.
std::int64_t ParseTime(std::string_view text);

// Bytes of "1.5GB", "512kB", "12B" (powers of 1024 throughout); 0 when unreadable.
std::int64_t ParseHumanSize(std::string_view text);

// Members of a decoded object, empty (or false) when missing or of another JSON type.
std::string JsonText(const base::Json& obj, std::string_view key);
bool JsonBool(const base::Json& obj, std::string_view key);
// The member's texts joined with single spaces; non-text elements are skipped.
std::string JsonWords(const base::Json& obj, std::string_view key);

}  // namespace quillo::docker
