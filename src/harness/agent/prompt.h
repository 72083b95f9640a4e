// The system text of an agent: a body, guidance for the built-in tools it has, the skill
// catalogue, the working folder, unavailable plug-ins, a sub-agent identity and a closing
// line naming the model.
//
// Thread safety: free functions; a SkillSource is read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace harness::agent {

// What the prompt reads of a skill catalogue.
class SkillSource {
 public:
  virtual ~SkillSource() = default;
  virtual std::vector<std::string> Names() const = 0;
  // The one-line summary of a skill.
  virtual std::string Summary(std::string_view name) const = 0;
  // The skill's full text, or nullopt when there is no such skill.
  virtual std::optional<std::string> Text(std::string_view name) const = 0;
};

struct PromptInput {
  std::string custom_body{};  // empty: the built-in body
  std::string workdir{};
  std::string model{};
  const SkillSource* skills = nullptr;
  bool subagent = false;
  std::string label{};
  std::vector<std::string> unavailable_plugins{};
  std::string default_skill{};
  std::optional<std::vector<std::string>> tool_names{};  // nullopt: every paragraph
};

std::string BuildSystemPrompt(const PromptInput& in);
std::string DefaultCustomBody();
std::string InnerPromptBody(const std::optional<std::vector<std::string>>& tool_names);
// Replaces the model named in the closing line; the text is unchanged without that line.
std::string RewriteModelIdentity(std::string_view text, std::string_view model);

}  // namespace harness::agent
