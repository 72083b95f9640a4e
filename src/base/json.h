// The JSON form every file, event and call result uses, on nlohmann-json.
//
// Writing: objects keep insertion order (records are built in their field order; build maps
// from sorted containers so their keys come out in ascending byte order), "<", ">", "&",
// U+2028 and U+2029 are written as \u003c, \u003e, \u0026, \u2028, \u2029, invalid UTF-8 is
// replaced by U+FFFD (never an exception), no final line break.
// Reading: Parse never throws; Field matches a key exactly first, then without regard to
// ASCII case (as Go's decoder does); typed getters refuse a fraction for a whole number and
// leave the target untouched when the key is absent or null.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quillo::base {

using Json = nlohmann::ordered_json;

// Compact form: {"a":1,"b":[true,null]}.
std::string JsonCompact(const Json& v);
// Indented form; `indent` is the unit per level ("  " for the product's files, " " for the
// agent library's conversation files). Empty objects and lists stay "{}" and "[]".
std::string JsonIndent(const Json& v, std::string_view indent = "  ");

// Parses one JSON text (surrounding white space allowed, nothing else after it).
Result<Json> JsonParse(std::string_view text);

// The member `key` of object `obj` (exact match preferred, else ASCII case-insensitive);
// nullptr when absent or when obj is not an object.
const Json* JsonField(const Json& obj, std::string_view key);

// Typed reads of one member. Absent or null: Ok and `out` unchanged. Wrong type: an error
// naming the key ("json: field \"port\": want number, got string").
Status JsonGet(const Json& obj, std::string_view key, std::string& out);
Status JsonGet(const Json& obj, std::string_view key, bool& out);
Status JsonGet(const Json& obj, std::string_view key, std::int64_t& out);  // refuses 1.5
Status JsonGet(const Json& obj, std::string_view key, int& out);           // refuses 1.5, range-checked
Status JsonGet(const Json& obj, std::string_view key, double& out);

// Replaces invalid UTF-8 sequences with U+FFFD.
std::string ValidUtf8(std::string_view s);

}  // namespace quillo::base
