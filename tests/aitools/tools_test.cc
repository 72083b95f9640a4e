// The session tools' contract: the registry's fixed order, argument reading, the capability
// and argument checks, the cuts, and the path and line helpers of the file tools. The
// capabilities here are small recorders; the tools over the real services are exercised
// through the AI service's tests.
#include <gtest/gtest.h>

#include <map>

#include "aitools/args.h"
#include "aitools/tool.h"
#include "aitools/tool_set.h"
#include "base/json.h"

namespace quillo::aitools {
namespace {

using base::Json;

// Keeps each command with the seconds it was given, and answers with `reply`, which a test
// replaces to play other output or a failure.
struct RecordingRunner : OneShotRunner {
  std::vector<std::pair<std::string, int>> calls;
  base::Result<std::string> reply = std::string("out");
  base::Result<std::string> Run(const base::Context&, const std::string& command, int seconds) override {
    calls.emplace_back(command, seconds);
    return reply;
  }
};

// Joins all writes into one string, so a test also sees the line ends the tool adds.
struct RecordingWriter : PTYWriter {
  std::string typed;
  base::Status Write(const std::string& text) override {
    typed += text;
    return base::Ok();
  }
};

// Paths are matched as exact keys, without any cleaning, so a hit shows that the tool had already
// resolved the path.
struct MapFiles : SFTPReader {
  std::map<std::string, std::string> files;
  base::Result<std::string> ReadText(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return base::Fail("file does not exist");
    return it->second;
  }
  base::Status WriteText(const std::string& path, const std::string& content) override {
    files[path] = content;
    return base::Ok();
  }
};

// Each call gets a new registry, so nothing registered by one call reaches the next. A failure
// comes back as its message behind "!", which lets a single string comparison cover both outcomes.
std::string Call(const std::string& name, const std::string& args, const ToolContext& tc) {
  auto out = NewRegistry().Run(base::Context::Background(), name, args, tc);
  return out ? *out : "!" + out.error().message();
}

TEST(SessionTools, RegistryHoldsTheTwentyOneInOrderAndReplacesInPlace) {
  std::vector<std::string> names;
  for (const auto& t : NewRegistry().All()) names.push_back(t->Name());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "get_terminal_context", "list_sessions", "bash_ssh", "bash_local", "read_sftp", "write_sftp",
                       "invoke_app_feature", "list_containers", "inspect_container", "list_images", "container_action",
                       "transfer_file", "save_memory", "recall_memory", "delete_memory", "db_schema",
                       "db_describe_table", "db_query", "redis_command", "get_db_context", "set_sql"}));
  // Both names are already present, so the count stays at 21 and list_sessions keeps index 1;
  // appending would have given 23.
  Registry r = NewRegistry();
  r.Register(GetDbContextTool());
  r.Register(ListSessionsTool());
  EXPECT_EQ(r.All().size(), 21u);
  EXPECT_EQ(r.All()[1]->Name(), "list_sessions");
  EXPECT_EQ(Call("no_such", "{}", {}), "!unknown tool \"no_such\"");
  // A tool without parameters still has an empty "properties" object, and "required" is left out.
  EXPECT_EQ(base::JsonCompact(ListSessionsTool()->InputSchema()), R"({"properties":{},"type":"object"})");
  EXPECT_EQ(base::JsonCompact(DeleteMemoryTool()->InputSchema()),
            R"({"properties":{"id":{"description":"The id of the memory entry to delete.","type":"string"}},)"
            R"("required":["id"],"type":"object"})");
}

// The arguments are empty as well, so these texts also fix the order of the checks: bash_ssh
// reports the missing session here, not "command is required".
TEST(SessionTools, MissingCapabilitiesGiveTheirFixedTexts) {
  struct Case {
    const char* tool;
    const char* want;
  } cases[] = {
      {"list_sessions", "session listing is not available"},
      {"bash_ssh", "bash_ssh requires an active SSH session"},
      {"bash_local", "bash_local requires an active local terminal session"},
      {"read_sftp", "read_sftp requires an SSH session with SFTP available"},
      {"write_sftp", "write_sftp requires an SSH session with SFTP available"},
      {"invoke_app_feature", "app feature invocation is not available"},
      {"list_containers", "docker is not available on this session"},
      {"container_action", "docker is not available on this session"},
      {"transfer_file", "transfer_file requires an SSH session"},
      {"save_memory", "no active connection to save memory for"},
      {"recall_memory", "no active connection to recall memory for"},
      {"db_query", "no active database connection"},
      {"set_sql", "no active database connection"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(c.tool, "{}", ToolContext()), std::string("!") + c.want) << c.tool;
  // Arguments that are not an object read as none; get_terminal_context never fails.
  ToolContext ssh;
  ssh.session_id = "s1";
  ssh.kind = "ssh";
  ssh.host = "h";
  ssh.user = "u";
  EXPECT_EQ(Call("get_terminal_context", "[1,2]", ssh), R"({"host":"h","kind":"ssh","session":"s1","user":"u"})");
}

TEST(SessionTools, BashSshPicksTheTerminalOrTheRunnerAndClampsItsTime) {
  auto runner = std::make_shared<RecordingRunner>();
  auto writer = std::make_shared<RecordingWriter>();
  ToolContext tc;
  tc.kind = "ssh";
  // Runner and writer are both set, so the choice between them rests on "foreground" alone.
  tc.runner = runner;
  tc.pty_writer = writer;
  // Only the JSON value false runs off-screen.
  for (const char* fg : {"", R"(,"foreground":"false")", R"(,"foreground":true)"}) {
    EXPECT_EQ(Call("bash_ssh", std::string(R"({"command":"ls")") + fg + "}", tc),
              "command sent to the terminal; output will appear in the session");
  }
  // One line for each of the three rounds: absent, the string "false" and true all type into the
  // terminal, with a newline added to the command.
  EXPECT_EQ(writer->typed, "ls\nls\nls\n");
  // Milliseconds become whole seconds, rounded down: 90000 gives 90 and 1999.9 gives 1. 600000
  // would be 600 and is held to 300. 500 and -5 contain no whole second and give 60.
  struct Case {
    const char* timeout;
    int seconds;
  } cases[] = {{"500", 60}, {"90000", 90}, {"600000", 300}, {"-5", 60}, {"1999.9", 1}};
  for (const auto& c : cases) {
    // Emptied for each case, so that calls[0] below belongs to the current timeout.
    runner->calls.clear();
    Call("bash_ssh", std::string(R"({"command":"ls","foreground":false,"timeoutMs":)") + c.timeout + "}", tc);
    ASSERT_EQ(runner->calls.size(), 1u);
    EXPECT_EQ(runner->calls[0].second, c.seconds) << c.timeout;
  }
  // Secret values are masked both in the output and, further down, in the error text of a failed
  // run.
  runner->reply = std::string("pw: password=abc\n");
  EXPECT_EQ(Call("bash_ssh", R"({"command":"cat f","foreground":false})", tc),
            R"({"command":"cat f","stdout":"pw: password=***\n","exitCode":0})");
  runner->reply = base::Fail("token=xyz denied");
  EXPECT_EQ(Call("bash_ssh", R"({"command":"x","foreground":false})", tc), "!token=*** denied");
  // One byte over the limit of 16000. The newline before the marker is expected as a backslash and
  // an "n", because the output sits inside JSON text.
  runner->reply = std::string(16001, 'a');
  std::string cut = Call("bash_ssh", R"({"command":"x","foreground":false})", tc);
  EXPECT_NE(cut.find(std::string(16000, 'a') + "\\n…[truncated]\""), std::string::npos);

  // Exactly 4096 bytes still pass. The next command has only 2000 characters but 3 bytes in each,
  // and is refused as 6000: the limit counts bytes, though the message says "chars".
  std::string exact(4096, 'x');
  EXPECT_EQ(Call("bash_ssh", R"({"command":")" + exact + R"("})", tc), "command sent to the terminal; output will appear in the session");
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "\xe2\x82\xac";  // 2000 three-byte characters
  EXPECT_EQ(Call("bash_ssh", R"({"command":")" + wide + R"("})", tc), "!command too long (6000 > 4096 chars)");
  EXPECT_EQ(Call("bash_ssh", R"({"command":""})", tc), "!command is required");
  EXPECT_EQ(Call("bash_local", R"({"command":"ls"})", tc), "!bash_local requires an active local terminal session");
}

TEST(SessionTools, ReadSftpResolvesHomeCleansPathsAndSlicesLines) {
  auto files = std::make_shared<MapFiles>();
  // The key "~/notes.txt" has content of its own, so the result tells whether "~" was expanded:
  // "a\nb\nc" with a home folder, "tilde" without one.
  files->files = {{"/home/user/notes.txt", "a\nb\nc"}, {"/var/log/app.log", "log"}, {"~/notes.txt", "tilde"},
                  {"/big", std::string(20000, 'z')}};
  ToolContext no_home;
  no_home.kind = "ssh";
  no_home.sftp = files;
  // The copy shares the same MapFiles; the two contexts differ only in home_dir.
  ToolContext with_home = no_home;
  with_home.home_dir = [] { return std::string("/home/user"); };
  // Offsets count lines from 1: in "a\nb\nc", offset 2 with limit 1 gives "b". Offset 4 lies past
  // the last line and gives empty text, not an error, and -3 reads from the first line. The
  // 20000-byte file is cut to 16384 bytes plus the marker.
  struct Case {
    std::string args;
    const ToolContext* tc;
    std::string want;
  } cases[] = {
      {R"({"file_path":"~/notes.txt"})", &with_home, "a\nb\nc"},
      {R"({"file_path":"~/notes.txt"})", &no_home, "tilde"},
      {R"({"file_path":"/var//log/./app.log"})", &no_home, "log"},
      {R"({"file_path":""})", &no_home, "!file_path is required"},
      {R"({"file_path":"~/notes.txt","offset":2,"limit":1})", &with_home, "b"},
      {R"({"file_path":"~/notes.txt","offset":2})", &with_home, "b\nc"},
      {R"({"file_path":"~/notes.txt","offset":4})", &with_home, ""},
      {R"({"file_path":"~/notes.txt","offset":-3,"limit":2})", &with_home, "a\nb"},
      {R"({"file_path":"/big"})", &no_home, std::string(16384, 'z') + "\n…[truncated]"},
      {R"({"file_path":"/nope"})", &no_home, "!read \"/nope\": file does not exist"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("read_sftp", c.args, *c.tc), c.want) << c.args;
  // An empty string is valid content and writes an empty file, while a missing "content" is
  // refused.
  EXPECT_EQ(Call("write_sftp", R"({"file_path":"/e","content":""})", no_home), "wrote 0 bytes to /e");
  EXPECT_EQ(Call("write_sftp", R"({"file_path":"/var/log/app.log"})", no_home), "!content is required (a string)");
  EXPECT_EQ(files->files["/var/log/app.log"], "log") << "a refused write leaves the file alone";
  // The direction is compared with its case, so "Download" does not count as "download".
  EXPECT_EQ(Call("transfer_file", R"({"direction":"Download","local":"/a","remote":"/b"})", with_home),
            "!direction must be 'download' or 'upload'");
}

// Ids follow the number of entries held, so the first is "id0", and the time is a constant; the
// tests can therefore compare whole replies. The connection key is ignored.
struct MemFake : MemoryStore {
  std::vector<MemoryEntry> entries;
  base::Result<MemoryEntry> Add(const std::string&, const std::string& content) override {
    entries.push_back({"id" + std::to_string(entries.size()), content, "2026-01-01T00:00:00Z"});
    return entries.back();
  }
  base::Status Delete(const std::string&, const std::string& id) override {
    // erase_if returns how many entries it removed; 0 means the id was unknown and becomes the
    // failure.
    return std::erase_if(entries, [&](const MemoryEntry& e) { return e.id == id; }) ? base::Ok() : base::Fail("not found");
  }
  std::vector<MemoryEntry> List(const std::string&) override { return entries; }
};

TEST(SessionTools, MemoryToolsConfirmAndCountBytes) {
  auto mem = std::make_shared<MemFake>();
  ToolContext tc;
  tc.connection_key = "u@h:22";
  tc.memory = mem;
  EXPECT_EQ(Call("recall_memory", "{}", tc), "no saved memory for u@h:22");
  std::string fact(100, 'f');
  // Only the confirmation is shortened, to 80 bytes and an ellipsis. The entry checked next still
  // holds all 100.
  EXPECT_EQ(Call("save_memory", R"({"content":")" + fact + R"("})", tc),
            "saved memory \"" + std::string(80, 'f') + "…\" (id=id0) for u@h:22");
  EXPECT_EQ(mem->entries[0].content.size(), 100u);
  // Set directly in the store to test the count: five characters of two bytes give a used_chars of
  // 10, so it counts bytes.
  mem->entries[0].content = "ééééé";  // five two-byte characters
  EXPECT_EQ(Call("recall_memory", "{}", tc),
            R"({"connection":"u@h:22","count":1,"entries":[{"id":"id0","content":"ééééé","createdAt":"2026-01-01T00:00:00Z"}],"used_chars":10})");
  EXPECT_EQ(Call("delete_memory", R"({"id":"other"})", tc), "!not found");
  EXPECT_EQ(Call("delete_memory", R"({"id":"id0"})", tc), "deleted memory id0 for u@h:22");
  // The store is still set, so the empty key alone causes the refusal, and it is reported ahead of
  // the missing content.
  tc.connection_key.clear();
  EXPECT_EQ(Call("save_memory", "{}", tc), "!no active connection to save memory for");
}

// The confirmation shows at most 80 bytes of the fact and never half a character.
TEST(SessionTools, SaveMemoryCutsTheShownFactOnACharacterBoundary) {
  auto mem = std::make_shared<MemFake>();
  ToolContext tc;
  tc.connection_key = "u@h:22";
  tc.memory = mem;
  std::string fact = std::string(79, 'f') + "éé";  // the first "é" spans bytes 80 and 81
  // A cut at 80 bytes would keep only the first half of an "é", so the shown text steps back to
  // 79. The stored fact keeps its 83 bytes.
  EXPECT_EQ(Call("save_memory", R"({"content":")" + fact + R"("})", tc),
            "saved memory \"" + std::string(79, 'f') + "…\" (id=id0) for u@h:22");
  EXPECT_EQ(mem->entries[0].content, fact);
}

}  // namespace
}  // namespace quillo::aitools
