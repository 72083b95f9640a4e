// The fixed prompts of the assistant: a conversation's system prompt by session kind, and
// the two one-shot prompts (command suggestion and output explanation) with their user texts.
//
// Thread safety: pure functions.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quillo::app {

// kind "ssh", "local", "database" or anything else (no session line); `host` is the
// database summary for a database conversation.
std::string ChatSystemPrompt(const std::string& kind, const std::string& host, const std::string& user,
                             const std::vector<std::string>& facts);

// (system text, user text).
std::pair<std::string, std::string> BuildNLToCommandPrompt(const std::string& request, const std::string& host,
                                                           const std::string& user, const std::string& recent);
std::pair<std::string, std::string> BuildExplainPrompt(const std::string& selection, const std::string& host,
                                                       const std::string& user);

}  // namespace quillo::app
