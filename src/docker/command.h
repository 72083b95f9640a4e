// The pieces of a docker command line: quoting every outside value as one shell word,
// splitting the free command text of a new container into words, and turning a failed
// command into docker's own complaint.
//
// Thread safety: free functions on values; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sshconn/remote_command.h"

namespace quillo::docker {

// One single-quoted shell word: "'" + text with each "'" written as '\'' + "'".
std::string Quote(std::string_view text);

// Splits a command text into words the way a POSIX shell does before expansion: blanks
// separate words; single quotes, double quotes (with \ before $ ` " \ and a line break)
// and a backslash outside quotes keep what they enclose in one word. Nothing is expanded
// and no operator (; | & $() `…`) has a meaning: it is text of a word. An unterminated
// quote fails with "unterminated quote in command".
base::Result<std::vector<std::string>> SplitWords(std::string_view text);

// A command that ran and failed with standard error text: that text, trimmed, whole (the
// run error's own text stops at 300 bytes), still wrapping `err`. Any other error (no
// run failure, blank standard error) is `err` unchanged.
base::Error ErrWrap(const base::Error& err, const sshconn::RunError* failure);

}  // namespace quillo::docker
