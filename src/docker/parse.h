// Readers of docker's output: JSON lines as every listing asks for them, port bindings of
// "docker inspect", docker's time stamps and its human-readable sizes.
//
// Thread safety: free functions on values; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quillo::docker {

// The longest line ForEachJSONLine reads; a longer one ends the scan.
inline constexpr std::size_t kMaxJsonLine = 1 << 20;

// Each line (LF, optional CR before it) that, trimmed, starts with "{" and parses as one
// JSON object, in output order; other lines (warnings, blanks, broken JSON) are skipped.
// Returns how many objects it handed on.
std::size_t ForEachJSONLine(std::string_view output, const std::function<void(const base::Json& object)>& fn);

// The most of a listing read as one JSON array (podman's form); a listing of thousands of
// rows is a few MiB.
inline constexpr std::size_t kMaxJsonArray = 64u << 20;

// The objects of a docker listing printed with --format '{{json .}}': one object per line
// (docker), or one JSON array of objects, possibly indented (podman). Blank output is an
// empty listing; output that is neither form is an error ("unexpected docker output: %q"
// over its first 160 bytes), never an empty listing.
base::Status ForEachJSONObject(std::string_view output, const std::function<void(const base::Json& object)>& fn);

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
// The member's text, or the first text of a list (podman lists "Names").
std::string JsonFirstText(const base::Json& obj, std::string_view key);
// A whole-number member, 0 when missing or not a number.
std::int64_t JsonInt(const base::Json& obj, std::string_view key);

}  // namespace quillo::docker
