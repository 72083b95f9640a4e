// Decoding of a tool call's arguments into the handler's own record.
//
// The argument text is trimmed and an empty text counts as "{}"; it must be one JSON object
// (null decodes to nothing). Keys match their fields without regard to letter case, unknown
// keys are ignored, a missing or null key leaves the field as it was, and a value of the
// wrong type (a fraction for a whole number, a string for a number) fails. Every failure
// reads "invalid arguments %q: %w" with the untrimmed text, so the model sees its input.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string_view>
#include <utility>
#include <variant>

#include "base/error.h"
#include "base/json.h"

namespace harness::tools {

// Where one member goes. A Json* receives the member's value as it is (for nested records).
using ArgField = std::variant<std::string*, bool*, std::int64_t*, int*, double*, quillo::base::Json*>;

// Reads the listed members of `args` into their fields.
quillo::base::Status DecodeJSON(std::string_view args,
                                std::initializer_list<std::pair<std::string_view, ArgField>> fields);

// For records the list form cannot express: `decode` gets the parsed object (an empty object
// for "{}" and null) and reads it; its error is wrapped like a syntax error.
quillo::base::Status DecodeJSON(std::string_view args,
                                const std::function<quillo::base::Status(const quillo::base::Json& obj)>& decode);

// Reads the listed members of one object (used inside `decode` for nested records).
quillo::base::Status ReadFields(const quillo::base::Json& obj,
                                std::initializer_list<std::pair<std::string_view, ArgField>> fields);

}  // namespace harness::tools
