// Schema-checked answers: find a JSON object in a sub-agent's free-text answer and accept
// it only when it satisfies a small subset of JSON Schema ("type", "properties",
// "required", "additionalProperties", "items", "enum", "const", "oneOf"; "description"
// is ignored).
//
// CheckSchema refuses, up front, a schema that uses any other keyword or type name
// anywhere inside it, so a caller can fail loudly instead of finding nothing; validation
// itself also refuses such a schema, whatever the value.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace harness::js {

using quillo::base::Json;

// Nil when `value` satisfies `schema`; else the first failure, wrapped per level
// ("property \"a\": item 0: expected string, got number").
quillo::base::Status ValidateSchema(const Json& value, const Json& schema);
// The whole schema tree uses only supported keywords and type names (and is at most 64
// levels deep).
quillo::base::Status CheckSchema(const Json& schema);
// The first candidate object in `answer` that satisfies `schema`.
std::optional<Json> ExtractJSONForSchema(std::string_view answer, const Json& schema);

// Exposed for tests: the object-shaped pieces between and around ``` fences, and the
// first brace-balanced piece of a text (empty when none closes).
std::vector<std::string> JsonFencePieces(std::string_view text);
std::string BalancedJSON(std::string_view text);
bool JsonEqual(const Json& a, const Json& b);

}  // namespace harness::js
