// Identifiers and encodings: UUIDs, base64, FNV-1a, random bytes.
//
// Thread safety: free functions; the random source is the OS's (getrandom).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::base {

// A random version-4 UUID, lower-case "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string NewUuid();
// `n` cryptographically random bytes.
std::string RandomBytes(std::size_t n);

// Standard base64 with padding.
std::string Base64Encode(std::string_view data);
Result<std::string> Base64Decode(std::string_view text);

std::uint32_t Fnv1a32(std::string_view data);
std::uint64_t Fnv1a64(std::string_view data);

}  // namespace quillo::base
