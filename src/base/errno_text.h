// ErrnoText: the text of an errno value as our error messages word it. Pure; any thread.
#pragma once

#include <string>

namespace quillo::base {

// strerror(err) in lower case, as our error texts are ("no such file or directory").
std::string ErrnoText(int err);

}  // namespace quillo::base
