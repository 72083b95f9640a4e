// Secret redaction for command output handed to the model: keyword assignments (token,
// secret, password, passwd, api key, access key), bearer credentials and bare vendor keys
// keep what leads up to the value and show "***" in its place.
//
// Thread safety: the pattern is compiled once and shared read-only.
#pragma once

#include <string>
#include <string_view>

namespace quillo::aitools {

std::string Redact(std::string_view text);

}  // namespace quillo::aitools
