// One fuzz input: lexed, parsed and, when it cannot loop or ask for huge strings, run.
// Nothing may crash; every outcome is a value or an error. Shared by the seed-corpus test
// and the libFuzzer target.
#pragma once

#include <string_view>

#include "harness/js/interp.h"
#include "harness/js/json.h"
#include "harness/js/lexer.h"
#include "harness/js/parser.h"

namespace harness::js::testing {

inline void FuzzOne(std::string_view src) {
  (void)Lex(src);
  (void)SplitTemplate(src);
  auto prog = Parse(src);
  if (!prog) return;
  for (std::string_view risky : {"while", "for", "repeat", "padEnd", "replaceAll"})
    if (src.find(risky) != std::string_view::npos) return;
  auto in = Interp::New();
  auto result = in->Run(*prog);
  if (result) (void)JSONStringify(*result);
}

}  // namespace harness::js::testing
