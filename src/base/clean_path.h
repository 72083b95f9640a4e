// CleanPath: lexical cleaning of a slash-separated path, for local and remote (SFTP) paths
// alike. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace quillo::base {

// Repeated and trailing "/", "." and resolvable ".." removed; ".." above the root goes,
// above a relative start stays; "" is ".".
std::string CleanPath(std::string_view path);

}  // namespace quillo::base
