/*
 * Gathers skill texts from two folders into one catalogue and serves them to the model through the
 * "skill" tool. LoadSkills reads the home folder first and the workspace second, so a later text
 * replaces an earlier one of the same name. The catalogue keeps the texts in a map and the names
 * in a separate list, which must hold the same names. The tool handler shares ownership of the
 * finished catalogue and only reads it.
 */
#include "harness/tools/skills.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/files.h"
#include "base/format.h"
#include "harness/config/settings.h"
#include "harness/tools/args.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::size_t kMaxSkillBytes = 1 << 20;
constexpr std::size_t kSummaryChars = 80;

// A missing or unreadable folder gives an empty list, so having no skills folder is not an error.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const std::string* SkillCatalog::Load(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string SkillCatalog::Summary(std::string_view name) const {
  const std::string* text = Load(name);
  if (text == nullptr) return "";
  std::string_view rest = *text;
  while (true) {
    std::size_t nl = rest.find('\n');
    std::string_view line = qb::TrimSpace(rest.substr(0, nl));
    // Just one "#" is removed, so "## Title" gives "# Title", and a line with only "#" counts as
    // blank and the search goes on.
    if (!line.empty() && line.front() == '#') line = qb::TrimSpace(line.substr(1));
    if (!line.empty()) {
      // Counted in code points, not bytes, so the cut cannot split a multi-byte character.
      if (qb::CodePointCount(line) <= kSummaryChars) return std::string(line);
      return std::string(qb::CutCodePoints(line, kSummaryChars)) + "…";
    }
    if (nl == std::string_view::npos) return "";
    rest.remove_prefix(nl + 1);
  }
}

// A repeated name replaces the text but keeps its place in the list. Unlike LoadSkills, this does
// not sort the names.
void SkillCatalog::Add(std::string_view name, std::string text) {
  if (!entries_.contains(name)) order_.emplace_back(name);
  entries_.insert_or_assign(std::string(name), std::move(text));
}

SkillCatalog LoadSkills(const std::string& workspace) {
  SkillCatalog cat;
  for (const std::string& root : {config::Home() + "/skills", workspace + "/.yuq/skills"}) {
    for (const std::string& name : SortedEntries(root)) {
      std::string dir = root + "/" + name;
      struct stat st;
      // lstat makes a link to a folder fail the test, so linked skill folders are skipped.
      if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      // A skill that is not a plain file of sane size (a link, a FIFO, a device) is skipped.
      qb::Result<RegularFile> file = RegularFile::OpenBeneath(dir, "SKILL.md");
      if (!file) continue;
      qb::Result<std::string> text = file->ReadAll(kMaxSkillBytes);
      if (!text) continue;
      // Must run before the insert below, which would make the name look already listed.
      if (!cat.entries_.contains(name)) cat.order_.push_back(name);
      cat.entries_.insert_or_assign(name, std::move(*text));
    }
  }
  std::sort(cat.order_.begin(), cat.order_.end());
  return cat;
}

void RegisterSkill(Registry& registry, std::shared_ptr<const SkillCatalog> catalog) {
  registry.Register("skill", [catalog](const qb::Context&, std::string_view args) -> qb::Result<Result> {
    std::string name;
    if (auto st = DecodeJSON(args, {{"name", &name}}); !st) return qb::Fail(st.error());
    // Answered as a normal result, while a missing or unknown name fails with the available names
    // so that the caller can try again.
    if (catalog == nullptr || catalog->empty()) return TextResult("no skills are available in this session");
    if (name.empty()) return qb::Fail("name is required; available skills: " + qb::FormatList(catalog->Names()));
    if (const std::string* text = catalog->Load(name)) {
      return TextResult("skill " + qb::Quote(name) + " loaded; follow its instructions for the task at hand:\n\n" + *text);
    }
    return qb::Fail("unknown skill " + qb::Quote(name) + "; available skills: " + qb::FormatList(catalog->Names()));
  });
}

}  // namespace harness::tools
