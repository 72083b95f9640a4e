// Unicode helpers of the script language: white space and simple case mapping.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace harness::js {

// Unicode White_Space (Go's unicode.IsSpace).
bool IsSpaceRune(char32_t r);
// `s` without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// Every code point replaced by its simple (one-to-one) upper- or lower-case mapping;
// invalid bytes become U+FFFD.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

}  // namespace harness::js
