// The skill catalogue: named instruction files ("SKILL.md" in a folder named after the
// skill) from the library home's "skills" folder and the workspace's ".yuq/skills" (the
// workspace wins on a clash), loaded once per harness; and the "skill" tool.
//
// Thread safety: Add only while building; after that the catalogue is only read, from any
// thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/tools/registry.h"

namespace harness::tools {

class SkillCatalog {
 public:
  SkillCatalog() = default;

  std::vector<std::string> Names() const { return order_; }
  // The skill's full text, or nullptr.
  const std::string* Load(std::string_view name) const;
  // The first non-blank line without one leading "#", cut to 80 characters with "…".
  std::string Summary(std::string_view name) const;
  void Add(std::string_view name, std::string text);
  bool empty() const { return order_.empty(); }

 private:
  friend SkillCatalog LoadSkills(const std::string& workspace);
  std::map<std::string, std::string, std::less<>> entries_;
  std::vector<std::string> order_;
};

// Never fails; unreadable folders and files are skipped. Names sorted by byte order.
SkillCatalog LoadSkills(const std::string& workspace);

// `catalog` may be null: no skills.
void RegisterSkill(Registry& registry, std::shared_ptr<const SkillCatalog> catalog);

}  // namespace harness::tools
