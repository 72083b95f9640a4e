// The script lexer: source text to tokens, and template texts to pieces.
//
// One pass over the code points of the source (invalid UTF-8 bytes read as U+FFFD), no
// regular-expression literals, each token with the line it starts on. Errors read
// "js: line %d: %s".
//
// Thread safety: free functions over fixed tables; any number may run at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harness::js {

enum class TokType : std::uint8_t { kEOF = 0, kNum = 1, kStr = 2, kTemplate = 3, kIdent = 4, kPunct = 5, kKeyword = 6 };

struct Tok {
  TokType type = TokType::kEOF;
  std::string val;
  int line = 1;
};

quillo::base::Result<std::vector<Tok>> Lex(std::string_view source);

struct TemplateParts {
  std::vector<std::string> quasis;  // always one more than exprs
  std::vector<std::string> exprs;
};
// Splits the raw text of a template token; fails with "js: unterminated ${ in template".
quillo::base::Result<TemplateParts> SplitTemplate(std::string_view raw);

bool IsKeyword(std::string_view word);

}  // namespace harness::js
