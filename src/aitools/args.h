// Helpers every session tool shares: reading its arguments (a JSON object, or an empty one
// when the text is anything else), building its input schema, writing compact JSON with
// sorted map keys, and cutting output that can grow without bound.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace quillo::aitools {

inline constexpr std::size_t kOutputLimit = 16000;
inline constexpr std::string_view kTruncatedMark = "\n…[truncated]";

// The arguments as an object; text that is not a JSON object gives an empty one.
base::Json Decode(std::string_view args);
// A string member, else "".
std::string Str(const base::Json& m, std::string_view key);
// A number member with its fraction dropped, else `def`.
std::int64_t IntField(const base::Json& m, std::string_view key, std::int64_t def);
// A boolean member, else `def`.
bool BoolField(const base::Json& m, std::string_view key, bool def);

base::Json PropStr(std::string_view description);
base::Json PropInt(std::string_view description);
base::Json PropBool(std::string_view description);
base::Json PropObject(std::string_view description);
base::Json PropStrArray(std::string_view description);
// {"type":"object","properties":{…},"required":[…]}; "required" only when not empty.
base::Json Schema(std::vector<std::pair<std::string, base::Json>> props, std::vector<std::string> required = {});

// The same value with the keys of every object in ascending byte order.
base::Json SortKeys(const base::Json& v);
// Compact JSON of a generic map: keys sorted first.
std::string MapJson(const base::Json& v);

// The words of a text split at runs of white space.
std::vector<std::string> SplitWords(std::string_view s);

// At most `limit` bytes as they are; a longer text is cut there with the truncation mark.
std::string TruncateOutput(std::string_view s, std::size_t limit = kOutputLimit);

}  // namespace quillo::aitools
