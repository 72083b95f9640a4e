// Test helper: runs a script in a fresh interpreter and gives its outcome as one text —
// the result written as JSON, or "error: " and the error text.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "harness/js/interp.h"
#include "harness/js/json.h"

namespace harness::js::testing {

inline std::string Outcome(const Result<Value>& r) {
  if (!r) return "error: " + r.error().message();
  auto text = JSONStringify(*r);
  return text ? *text : "error: " + text.error().message();
}

inline std::string RunScript(std::string_view source, std::vector<std::string>* logs = nullptr) {
  LogFn sink;
  if (logs != nullptr) sink = [logs](std::string_view line) { logs->emplace_back(line); };
  auto in = Interp::New({}, sink);
  return Outcome(in->RunEval(source));
}

// One script and the outcome it must have.
struct Case {
  std::string src;
  std::string want;
};

template <std::size_t N>
void ExpectScripts(const Case (&cases)[N]) {
  for (const Case& c : cases) EXPECT_EQ(RunScript(c.src), c.want) << c.src;
}

}  // namespace harness::js::testing
