// JSON reading and writing for script values.
//
// The writer has no white space, sorts object keys by bytes, writes numbers as the
// language does (NaN and the infinities as null) and escapes control and non-printable
// characters; invalid UTF-8 is written as \ufffd, so the output is always valid JSON.
// The reader takes the first complete value of a text (what follows is not examined);
// null becomes undefined. Both walk nested values with explicit stacks, so no depth of
// nesting can exhaust the thread's stack.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <string>
#include <string_view>

#include "harness/js/value.h"

namespace harness::js {

// Fails past kMaxStringBytes (shared elements are written once per place, so a small
// value can stand for a text of any length).
Result<std::string> JSONStringify(const Value& v);
// Fails with "invalid JSON: " and the reader's description.
Result<Value> JSONParse(std::string_view text);

}  // namespace harness::js
