// ShellQuote: a text as one POSIX shell word the shell reads back unchanged, for command
// lines built here and run through `sh -c` on a remote host.
//
// Thread safety: a pure function.
#pragma once

#include <string>
#include <string_view>

namespace quillo::base {

// Single-quoted, each "'" written as '\'' (close, escaped quote, reopen).
inline std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace quillo::base
