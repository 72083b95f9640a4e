/*
 * Checks how plug-in entries get their names, which files in a folder count as plug-ins, and when
 * the settings override that folder. The two helpers build the inputs, and every test that touches
 * the disk works in a temporary folder of its own, so no test depends on another.
 */
#include "harness/plugin/entries.h"

#include <gtest/gtest.h>

#include "harness/tools/testutil.h"

namespace harness::plugin {
namespace {

using harness::tools::testing::TempDir;
using harness::tools::testing::WriteText;

void MakeExecutable(const std::string& path) {
  WriteText(path, "#!/bin/sh\n");
  ::chmod(path.c_str(), 0755);
}

config::Plugin Entry(std::string name, std::vector<std::string> command, std::string url = "") {
  config::Plugin p;
  p.name = std::move(name);
  p.command = std::move(command);
  p.url = std::move(url);
  return p;
}

TEST(PluginEntriesTest, NamesComeFromTheEntryTheProgramOrTheHost) {
  struct Case {
    config::Plugin entry;
    std::string want;
  } cases[] = {
      {Entry("mine", {"/usr/bin/x"}), "mine"},
      {Entry("", {"/opt/plugins/yuq-fs.exe", "--root", "/"}), "yuq-fs.exe"},
      {Entry("", {"C:\\tools\\yuq-web.exe"}), "yuq-web.exe"},
      {Entry("", {}, "https://10.0.0.5:8443/mcp"), "10.0.0.5"},
      {Entry("", {}, "http://mcp.example.org/x?y"), "mcp.example.org"},
      {Entry("", {}, "https://host?q"), "host"},
      {Entry("", {""}, "http://h/"), "h"},
      {Entry("", {}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PluginName(c.entry), c.want) << c.want;
}

TEST(PluginEntriesTest, StaleNames) {
  for (const char* n : {"yuq-b.old", "yuq-b.old.1", "a.old.exe"}) EXPECT_TRUE(IsStaleOldName(n)) << n;
  for (const char* n : {"yuq-b", "bold", "old", "yuq.older"}) EXPECT_FALSE(IsStaleOldName(n)) << n;
}

TEST(PluginEntriesTest, DiscoveryTakesExecutablesOnly) {
  TempDir dir;
  MakeExecutable(dir / "yuq-a");
  MakeExecutable(dir / "README.md");
  WriteText(dir / "notes.txt", "plain");
  MakeExecutable(dir / ".yuq-a.new-1");
  MakeExecutable(dir / "yuq-b.old");
  std::filesystem::create_directories(dir / "folder");
  // A link is judged by its target but listed under its own name; the dangling one below has no
  // target and is dropped.
  std::filesystem::create_symlink(dir / "yuq-a", dir / "yuq-link");
  std::filesystem::create_symlink(dir / "missing", dir / "yuq-dangling");
  auto found = DiscoverPlugins(dir.path());
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].name, "yuq-a");
  EXPECT_EQ(found[0].command, std::vector<std::string>{dir / "yuq-a"});
  EXPECT_EQ(found[1].name, "yuq-link");
  EXPECT_TRUE(DiscoverPlugins(dir / "absent").empty());
}

TEST(PluginEntriesTest, SettingsDecideWhetherTheFolderIsRead) {
  TempDir dir;
  MakeExecutable(dir / "yuq-a");
  config::Settings absent;
  auto from_folder = ResolveEntries(&absent, dir.path());
  ASSERT_EQ(from_folder.size(), 1u);
  EXPECT_EQ(from_folder[0].name, "yuq-a");

  config::Settings empty;
  // An empty list that is present differs from an absent one: it turns the folder off, so yuq-a is
  // not picked up.
  empty.plugins.emplace();
  EXPECT_TRUE(ResolveEntries(&empty, dir.path()).empty());
  EXPECT_TRUE(ResolveEntries(nullptr, dir.path()).empty());

  config::Settings listed;
  listed.plugins = std::vector<config::Plugin>{Entry("x", {"/bin/a"}), Entry("x", {"/bin/b"}), Entry("", {}),
                                               Entry("", {}, "https://h:1/")};
  // The second "x" loses to the first, and the entry with neither command nor URL is dropped,
  // which leaves two of four.
  auto kept = ResolveEntries(&listed, dir.path());
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].command, std::vector<std::string>{"/bin/a"});
  EXPECT_EQ(kept[1].url, "https://h:1/");
}

}  // namespace
}  // namespace harness::plugin
