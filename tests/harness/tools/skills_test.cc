/*
 * Checks how skills are read from disk and how the skill tool hands them to a caller. Tests build
 * skill folders under two temporary folders, one named by YUQ_HOME and one passed to LoadSkills as
 * the workspace, then look at the catalog's names and summaries. Other tests register a catalog in
 * a Registry and compare the tool's exact reply text. YUQ_HOME has to be set before LoadSkills
 * runs, or the home skills are looked for elsewhere.
 */
#include "harness/tools/skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteText;

TEST(SkillsTest, LoadsHomeThenWorkspace) {
  TempDir home, ws;
  ScopedEnv env("YUQ_HOME", home.path().c_str());
  WriteText(home / "skills/deploy/SKILL.md", "# Deploy from home\n");
  // The name deploy exists in both places and the workspace copy must win. Its blank first lines
  // show that the summary comes from the first line with text.
  WriteText(ws / ".yuq/skills/deploy/SKILL.md", "\n  \n# Deploy from the workspace\nsteps\n");
  WriteText(home / "skills/b-skill/SKILL.md", "## Sub heading\n");
  WriteText(ws / ".yuq/skills/a-skill/SKILL.md", "#word\n");
  WriteText(ws / ".yuq/skills/long/SKILL.md", std::string(100, 'L') + "\n");
  fs::create_directories(ws / ".yuq/skills/no-file");
  WriteText(ws / ".yuq/skills/plain.md", "not a skill");
  fs::create_directories(home / "skills/blank");
  WriteText(home / "skills/blank/SKILL.md", "\n\n#\n");

  SkillCatalog cat = LoadSkills(ws.path());
  // Names come out sorted, with deploy once. The folder without a SKILL.md and the loose plain.md
  // add nothing, while blank is kept although it has no summary.
  EXPECT_EQ(cat.Names(), (std::vector<std::string>{"a-skill", "b-skill", "blank", "deploy", "long"}));
  struct Case {
    const char* name;
    std::string summary;
  };
  // One leading # is removed and the rest trimmed: "## Sub heading" gives "# Sub heading" and
  // "#word" gives "word". The 100 letter line is cut to 80 plus an ellipsis. An unknown name gives
  // an empty summary, the same as a blank skill.
  std::vector<Case> cases = {
      {"deploy", "Deploy from the workspace"},
      {"b-skill", "# Sub heading"},
      {"a-skill", "word"},
      {"long", std::string(80, 'L') + "…"},
      {"blank", ""},
      {"unknown", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cat.Summary(c.name), c.summary) << c.name;
}

TEST(SkillsTest, ToolLoadsByExactName) {
  // Skills added by hand keep the order of their Add calls, so the errors list [b a]; the catalog
  // loaded from disk further down lists [a b].
  auto cat = std::make_shared<SkillCatalog>();
  cat->Add("b", "B text");
  cat->Add("a", "A text");
  Registry reg;
  RegisterSkill(reg, cat);
  EXPECT_EQ(Call(reg, "skill", R"({"name":"a"})").text,
            "skill \"a\" loaded; follow its instructions for the task at hand:\n\nA text");
  // The name is matched as given, without trimming, and is quoted in the error so that stray
  // spaces show.
  EXPECT_EQ(Call(reg, "skill", R"({"name":" a "})").text, "error: unknown skill \" a \"; available skills: [b a]");
  EXPECT_EQ(Call(reg, "skill", "{}").text, "error: name is required; available skills: [b a]");

  TempDir home, ws;
  ScopedEnv env("YUQ_HOME", home.path().c_str());
  WriteText(home / "skills/b/SKILL.md", "b");
  WriteText(home / "skills/a/SKILL.md", "a");
  Registry sorted;
  RegisterSkill(sorted, std::make_shared<SkillCatalog>(LoadSkills(ws.path())));
  EXPECT_EQ(Call(sorted, "skill", R"({"name":"zz"})").text, "error: unknown skill \"zz\"; available skills: [a b]");

  Registry none;
  RegisterSkill(none, std::make_shared<SkillCatalog>());
  EXPECT_EQ(Call(none, "skill", R"({"name":"x"})").text, "no skills are available in this session");
}

// A SKILL.md that is a link, a FIFO or too big is skipped, never read without end or waited on.
TEST(SkillsTest, SpecialSkillFilesAreSkipped) {
  TempDir home, ws;
  ScopedEnv env("YUQ_HOME", home.path().c_str());
  WriteText(ws / ".yuq/skills/good/SKILL.md", "# Good\n");
  fs::create_directories(ws / ".yuq/skills/zero");
  // Reading /dev/zero would never end, and opening a FIFO for reading would block until a writer
  // came.
  fs::create_symlink("/dev/zero", ws / ".yuq/skills/zero/SKILL.md");
  fs::create_directories(ws / ".yuq/skills/fifo");
  ASSERT_EQ(::mkfifo((ws / ".yuq/skills/fifo/SKILL.md").c_str(), 0600), 0);
  WriteText(ws / ".yuq/skills/huge/SKILL.md", "");
  // Grows the empty file to 2 MiB without writing any data.
  fs::resize_file(ws / ".yuq/skills/huge/SKILL.md", 2 << 20);
  EXPECT_EQ(LoadSkills(ws.path()).Names(), std::vector<std::string>{"good"});
}

}  // namespace
}  // namespace harness::tools
