// Small helpers shared by the MCP client tests.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "harness/mcp/protocol.h"

namespace harness::mcp::testing {

inline quillo::base::Context Within(std::chrono::seconds s = std::chrono::seconds(30)) {
  return quillo::base::Context::Background().WithTimeout(s);
}

// The text parts of an answer, joined.
inline std::string TextOf(const CallResult& r) {
  std::string out;
  for (const auto& c : r.content) {
    if (c.type == "text") out += c.text;
  }
  return out;
}

}  // namespace harness::mcp::testing
