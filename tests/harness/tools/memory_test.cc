/*
 * Drives the memory tool through a registry, as a caller would, and checks both the answer text
 * and the JSON file left on disk. A call names an action and may name a scope: project memory sits
 * under the workspace, user memory under the home folder. The tests also change those files
 * directly, and the next call sees the change. Calls within a test share one temporary folder, so
 * each builds on what earlier ones wrote. Refusals come back as text starting with "error:", and
 * several tests check that a refused call leaves the stored bytes as they were.
 */
#include "harness/tools/memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::ModeOf;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Gives the local date in the form the tool stores under "updated", so that expected texts can be
// built at run time. The ten characters and the closing NUL fit in the 16-byte buffer.
std::string Today() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// Builds the call arguments and leaves out every optional field whose value is empty. A row that
// passes "" therefore tests a missing field, not an empty string: Args("update", "build-cmd", "")
// sends only the action and the key.
std::string Args(std::string action, std::string key = "", std::string content = "", std::string scope = "") {
  quillo::base::Json j = quillo::base::Json::object();
  j["action"] = action;
  if (!key.empty()) j["key"] = key;
  if (!content.empty()) j["content"] = content;
  if (!scope.empty()) j["scope"] = scope;
  return quillo::base::JsonCompact(j);
}

class MemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { RegisterMemory(reg, deps); }
  TempDir dir;
  // Members are initialised in the order they are declared, so `dir` has to stand before
  // everything built from it. With a null `fs` no policy takes part, which lets the tests see the
  // tool's own file checks alone.
  MemoryDeps deps{.workspace = dir / "ws", .home = dir / "home", .fs = nullptr};
  const std::string project_path = dir / "ws/.yuq/memory.json";
  const std::string user_path = dir / "home/memory.json";
  Registry reg;
};

TEST_F(MemoryTest, AddUpdateDeleteAndList) {
  std::string today = Today();
  EXPECT_EQ(Call(reg, "memory", Args("list")).text, "(both memory scopes are empty)");
  EXPECT_EQ(Call(reg, "memory", Args("list", "", "", "user")).text,
            "## user memory (" + user_path + ")\n(empty)");
  // Spaces around the key and the content are trimmed before storing. The byte count is the size
  // of the whole written file, not of the content: the two-space layout, the escaped content (24
  // bytes) and the ten-byte date add up to 107.
  EXPECT_EQ(Call(reg, "memory", Args("add", " build-cmd ", "  make -j8 <all> ")).text,
            "added [build-cmd] to project memory (1 entries, 107 bytes)");
  // Angle brackets are stored as six-byte escapes, which is why nine bytes of "make -j8 " and five
  // of "<all>" become 24 in the file.
  EXPECT_EQ(ReadText(project_path), "[\n  {\n    \"key\": \"build-cmd\",\n    \"content\": \"make -j8 \\u003call\\u003e\",\n    \"updated\": \"" + today + "\"\n  }\n]\n");
  EXPECT_EQ(ModeOf(project_path), 0644u);
  EXPECT_EQ(ModeOf(dir / "ws/.yuq"), 0755u);

  struct Case {
    std::string args;
    std::string want;
  };
  // The rows run in order against the same two files, so moving one changes the counts after it.
  // Refused rows store nothing. The 64-character key makes two entries, the next row deletes it
  // again, and the last one shrinks the content from 24 bytes to 5: 107 - 19 = 88. Keys of 64 and
  // 65 characters test both sides of the length limit.
  std::vector<Case> cases = {
      {Args("add", "build-cmd", "again"), "error: key \"build-cmd\" already exists in project memory; use update to rewrite it"},
      {Args("add", "代码风格", "tabs", "user"), "added [代码风格] to user memory (1 entries, 90 bytes)"},
      {Args("update", "missing", "x"), "error: unknown key \"missing\" in project memory; list it first"},
      {Args("update", "build-cmd", ""), "error: content is required for update"},
      {Args("add", "k", ""), "error: content is required for add (one concise entry)"},
      {Args("add", "", "c"), "error: key is required (a short unique topic string)"},
      {Args("add", "a\nb", "c"), "error: key must be a single line"},
      {Args("add", std::string(65, 'k'), "c"), "error: key too long (max 64 characters)"},
      {Args("add", "k", "c", "Project"), "error: invalid scope \"Project\" (use project|user)"},
      {Args("find"), "error: key is required for find (a search term: exact key first, then substrings of keys or contents)"},
      {Args("rename", "k"), "error: invalid action \"rename\" (use list|find|add|update|delete)"},
      {R"({"scope":"user"})", "error: action is required (list|find|add|update|delete)"},
      {Args("add", std::string(64, 'k'), "sixty-four"), "added [" + std::string(64, 'k') + "] to project memory (2 entries, 252 bytes)"},
      {Args("delete", std::string(64, 'k')), "deleted [" + std::string(64, 'k') + "] from project memory (1 entries left)"},
      {Args("update", "build-cmd", "ninja"), "updated [build-cmd] in project memory (1 entries, 88 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call(reg, "memory", c.args).text, c.want) << c.args;

  // With no scope given, both stores are listed, project first. The date is repeated for each
  // entry because every stored entry carries its own.
  EXPECT_EQ(Call(reg, "memory", Args("list")).text,
            "## project memory (" + project_path + ", 1 entries)\n- [build-cmd] " + today +
                ": ninja\n\n\n## user memory (" + user_path + ", 1 entries)\n- [代码风格] " + today + ": tabs");
}

TEST_F(MemoryTest, FindRanksExactThenKeyThenContent) {
  // The entries are added in an order that differs from the expected ranking: "notes", which
  // matches only by content, goes in first and must come out last.
  Call(reg, "memory", Args("add", "notes", "the build uses ninja"));
  Call(reg, "memory", Args("add", "build-cmd", "make"));
  Call(reg, "memory", Args("add", "build", "exact"));
  Call(reg, "memory", Args("add", "other", "nothing"));
  std::string today = Today();
  // Matching ignores case, so "BUILD" finds the exact key "build", then "build-cmd", then "notes".
  // The header counts hits against all entries, 3/4, and only a hit found through the content
  // alone carries the closing remark.
  EXPECT_EQ(Call(reg, "memory", Args("find", "BUILD")).text,
            "## project memory (" + project_path + ", 3/4 entries match \"BUILD\")\n- [build] " + today +
                ": exact\n- [build-cmd] " + today + ": make\n- [notes] " + today +
                ": the build uses ninja (matched in content)");
  EXPECT_EQ(Call(reg, "memory", Args("find", "zzz")).text,
            "no entries matching \"zzz\" in project memory (" + project_path + ")");
  // find without a scope searches project memory only.
  Call(reg, "memory", Args("add", "userkey", "u", "user"));
  EXPECT_TRUE(Call(reg, "memory", Args("find", "userkey")).text.starts_with("no entries matching"));
}

TEST_F(MemoryTest, TheCapIsOnTheWrittenFile) {
  // Fill the file to exactly 4096 bytes, then one byte more is refused.
  ASSERT_TRUE(Call(reg, "memory", Args("add", "a", "x")).err.empty());
  // The file with a second entry whose content is one byte long, to size the filler.
  ASSERT_TRUE(Call(reg, "memory", Args("add", "b", "y")).err.empty());
  std::size_t with_b = fs::file_size(project_path);
  // Removes the sizing entry again, since an add under an existing key would be refused as a
  // duplicate before the size could matter.
  Call(reg, "memory", Args("delete", "b"));
  // Two entries with one-letter keys and contents make a 149-byte file, so the length is 4096 -
  // 149 + 1 = 3948. The added 1 is the byte of "y" that `with_b` already counts. The letter needs
  // no escaping, so one more byte of content is one more byte of file.
  std::size_t fill = 4096 - with_b + 1;  // content length making the file exactly 4096 bytes
  std::string before = ReadText(project_path);
  Result over = Call(reg, "memory", Args("add", "b", std::string(fill + 1, 'y')));
  // The size reported is that of the file the add would have produced, so the check comes before
  // anything is written.
  EXPECT_EQ(over.text, "error: project memory would exceed the 4096-byte cap (4097 bytes, 2 entries); view it, then "
                       "update or delete stale entries instead");
  EXPECT_EQ(ReadText(project_path), before);
  // The cap is inclusive: a file of exactly 4096 bytes is accepted.
  EXPECT_EQ(Call(reg, "memory", Args("add", "b", std::string(fill, 'y'))).text,
            "added [b] to project memory (2 entries, 4096 bytes)");
  EXPECT_EQ(fs::file_size(project_path), 4096u);
}

TEST_F(MemoryTest, CorruptAndOversizedFiles) {
  WriteText(user_path, "{broken");
  // A list without a scope reads both files, so a broken user file turns the whole answer into an
  // error although the project store is merely absent.
  std::string corrupted = Call(reg, "memory", Args("list")).text;
  EXPECT_TRUE(corrupted.starts_with("error: user memory file is corrupted (invalid JSON): ")) << corrupted;
  EXPECT_TRUE(corrupted.ends_with(" — ask the user to fix or remove the file"));
  // An add needs the existing entries first, so it meets the same error and the broken text stays
  // on disk for the user to deal with.
  EXPECT_TRUE(Call(reg, "memory", Args("add", "k", "v", "user")).text.starts_with("error: user memory file is corrupted"));
  EXPECT_EQ(ReadText(user_path), "{broken") << "never overwritten";
  // A file holding nothing but white space counts as an empty store, not as invalid JSON.
  WriteText(user_path, "  \n");
  EXPECT_EQ(Call(reg, "memory", Args("list", "", "", "user")).text, "## user memory (" + user_path + ")\n(empty)");

  // A file grown past the cap elsewhere is listed in part.
  std::string big = "[";
  for (int i = 0; i < 30; ++i) {
    if (i > 0) big += ",";
    // Each entry takes 198 or 199 bytes, so the 30 of them with commas and brackets make 5991
    // bytes. The file is written directly because an add would stop at the cap.
    big += R"({"key":"k)" + std::to_string(i) + R"(","content":")" + std::string(150, 'c') + R"(","updated":"2024-01-01"})";
  }
  WriteText(project_path, big + "]");
  std::string listed = Call(reg, "memory", Args("list", "", "", "project")).text;
  EXPECT_TRUE(listed.starts_with("## project memory (" + project_path + ", 30 entries)\n- [k0] 2024-01-01: "));
  // Entries k0 to k19 are shown and k20 is the first left out, while the header still counts all
  // 30.
  EXPECT_NE(listed.find("- [k19] "), std::string::npos);
  EXPECT_EQ(listed.find("- [k20] "), std::string::npos);
  EXPECT_TRUE(listed.ends_with("\n\n[truncated: store exceeds the 4096-byte cap, showing first 20 of 30 entries — update or "
                               "delete to slim it]"));
}

// Only a regular file of sane size is read: a FIFO must not hang the process-wide lock, a
// device or a link out must not be read without end.
TEST_F(MemoryTest, SpecialFilesAreRefusedNotRead) {
  // Neither mkfifo nor create_symlink makes parent folders, so the folder must exist before the
  // first row runs.
  fs::create_directories(dir / "ws/.yuq");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* error;
  };
  // Opening a FIFO that has no writer would normally block, and /dev/zero has no end. In the last
  // row the comma operator creates the empty file first and then passes its path to resize_file,
  // which stretches it to 2 << 20 = 2097152 bytes, twice the limit.
  std::vector<Case> cases = {
      {"fifo", [&] { ASSERT_EQ(::mkfifo(project_path.c_str(), 0600), 0); }, "is not a regular file"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", project_path); }, "symbolic link"},
      {"huge", [&] { fs::resize_file((WriteText(project_path, ""), project_path), 2 << 20); }, "is larger than the 1048576-byte limit"},
  };
  for (const Case& c : cases) {
    // Clears what the previous row made, as mkfifo and create_symlink fail on an existing path.
    // Removing a path that isn't there is no error, so the first row passes too.
    fs::remove(project_path);
    c.make();
    std::string text = Call(reg, "memory", Args("list", "", "", "project")).text;
    EXPECT_TRUE(text.starts_with("error: read project memory: ")) << c.what << ": " << text;
    EXPECT_NE(text.find(c.error), std::string::npos) << c.what << ": " << text;
    EXPECT_TRUE(Call(reg, "memory", Args("add", "k", "v")).text.starts_with("error: ")) << c.what;
  }
  // The other scope still works meanwhile.
  EXPECT_TRUE(Call(reg, "memory", Args("add", "k", "v", "user")).text.starts_with("added [k]"));
}

// Project memory lives only in a real ".yuq" folder of the workspace: one that is a link (a
// checkout may carry one) is refused, and under write-workspace the policy refuses it first.
TEST_F(MemoryTest, ProjectMemoryStaysInTheWorkspace) {
  TempDir outside;
  fs::create_directories(dir / "ws");
  fs::create_symlink(outside.path(), dir / "ws/.yuq");
  std::string unchecked = Call(reg, "memory", Args("add", "k", "v")).text;
  EXPECT_TRUE(unchecked.starts_with("error: read project memory: ")) << unchecked;
  EXPECT_NE(unchecked.find("symbolic link"), std::string::npos) << unchecked;
  EXPECT_TRUE(Call(reg, "memory", Args("list", "", "", "project")).text.starts_with("error: read project memory: "));

  // A second registry over the same folders, this time with a policy, so that the policy's refusal
  // can be told apart from the tool's own.
  Registry checked;
  RegisterMemory(checked, {.workspace = dir / "ws",
                           .home = dir / "home",
                           .fs = std::make_shared<FsPolicy>(dir / "ws", true, false, nullptr)});
  std::string denied = Call(checked, "memory", Args("add", "k", "v")).text;
  EXPECT_NE(denied.find(kSandboxMarker), std::string::npos) << denied;
  // Neither refused add may have created memory.json behind the link.
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A real folder is used; a link in place of the file itself is neither read nor written through.
  fs::remove(dir / "ws/.yuq");
  // Removing the link left its target alone, and this add creates a real ".yuq" folder in its
  // place.
  EXPECT_TRUE(Call(checked, "memory", Args("add", "k", "v")).text.starts_with("added [k]"));
  fs::remove(project_path);
  WriteText(outside / "bashrc", "mine");
  fs::create_symlink(outside / "bashrc", project_path);
  std::string through = Call(checked, "memory", Args("add", "k2", "v")).text;
  EXPECT_NE(through.find(kSandboxMarker), std::string::npos) << through;
  // Without a policy the tool itself still refuses the linked file, so both layers are tested on
  // the same link.
  EXPECT_TRUE(Call(reg, "memory", Args("add", "k2", "v")).text.starts_with("error: read project memory: "));
  EXPECT_EQ(ReadText(outside / "bashrc"), "mine");
}

}  // namespace
}  // namespace harness::tools
