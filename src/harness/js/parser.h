// The script parser: recursive descent with precedence climbing over the lexer's tokens.
//
// Semicolons are optional; only "return" looks at line breaks. Nesting (blocks,
// parentheses, calls, templates inside templates) and the height of every expression tree
// (a + b + c ... included) are bounded at kMaxNesting levels, so neither parsing nor
// walking a tree can exhaust the stack; deeper sources fail with "nesting too deep". Errors read
// "js: line %d: %s"; lexer errors come back unchanged.
//
// Thread safety: Parse keeps all state within the call; any number may run at once.
#pragma once

#include <memory>
#include <string_view>

#include "base/error.h"
#include "harness/js/ast.h"

namespace harness::js {

inline constexpr int kMaxNesting = 500;

quillo::base::Result<std::shared_ptr<const Program>> Parse(std::string_view source);

}  // namespace harness::js
