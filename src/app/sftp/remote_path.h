// Remote names and paths as the page carries them. A remote name is bytes, and need not be
// UTF-8 (a Latin-1 name made on an older system); the page's JSON carries only text. So a
// name or path that is valid UTF-8 travels as itself, and any other as U+0000 followed by
// the base64 of its bytes (no POSIX path holds a NUL byte, so the two cannot be confused).
// The listing's "name" is then only for showing (invalid bytes as \xNN) and "nameBytes"
// carries the bytes, as the Redis browser's "keyBytes" does.
//
// Thread safety: free functions on values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::app {

// The bytes of a path the page sent; an encoded path whose base64 does not decode is an error.
base::Result<std::string> RemotePathFromPage(std::string_view text);
// The page's form of a path's bytes.
std::string RemotePathToPage(std::string_view bytes);
// A name as shown: itself when UTF-8, else with every invalid byte as \xNN.
std::string ShownRemoteName(std::string_view bytes);
// The base64 of a name that is not UTF-8; empty for one that is.
std::string RemoteNameBytes(std::string_view bytes);

}  // namespace quillo::app
