// Method ids: the number the page uses to address a bound operation, FNV-1a 32-bit of
// "quillo/internal/app." + service type name + "." + operation name.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillo::framework {

inline constexpr std::string_view kMethodPrefix = "quillo/internal/app.";

// The fully qualified name that is hashed: "quillo/internal/app.SettingsAPI.Get".
std::string QualifiedMethodName(std::string_view service, std::string_view method);
std::uint32_t MethodId(std::string_view service, std::string_view method);

}  // namespace quillo::framework
