/*
 * Runs the MCP client against child processes that speak over their standard input and output. The
 * first tests use full servers for tools, pictures and files; the scripted ones start a peer in a
 * named mode that provokes one situation, such as reordered answers, a dying child or too much
 * output. DialStdio starts the child and does the handshake in one step. Tests that must look at
 * the process itself call StdioTransport::Start and Client::Dial separately and keep their own
 * handle to the transport.
 */
#include "harness/mcp/stdio_transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "harness/mcp/mcp_test_util.h"
#include "harness/tools/testutil.h"
#include "testing/mcp_peers.h"

namespace harness::mcp {
namespace {

namespace qb = quillo::base;
using ::testing::AnyOf;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

using harness::tools::testing::TempDir;
using testing::TextOf;
using testing::Within;

// Keeps the order of the list, which the paging test relies on when it compares the joined pages
// exactly.
std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}


TEST(McpStdioPeersTest, EverythingListsToolsCallsThemAndSendsPictures) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Everything(), {});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->server_info().name, "mcp-servers/everything");

  auto tools = (*client)->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  // A superset check lets the server offer further tools without breaking the test.
  EXPECT_THAT(Names(*tools), ::testing::IsSupersetOf({"echo", "get-sum", "get-tiny-image"}));

  auto echo = (*client)->CallTool(Within(), "echo", R"({"message":"hello 世界"})");
  ASSERT_TRUE(echo) << echo.error().message();
  EXPECT_FALSE(echo->is_error);
  EXPECT_EQ(TextOf(*echo), "Echo: hello 世界");

  auto image = (*client)->CallTool(Within(), "get-tiny-image", "");
  ASSERT_TRUE(image) << image.error().message();
  // The picture may stand anywhere among the content parts, so it is searched for by type, and the
  // result is checked against end() before use.
  auto pic = std::find_if(image->content.begin(), image->content.end(), [](const Content& c) { return c.type == "image"; });
  ASSERT_NE(pic, image->content.end());
  EXPECT_EQ(pic->mime_type, "image/png");
  EXPECT_FALSE(pic->data.empty());

  // Arguments the tool's schema refuses come back as an error result, not a failed call.
  auto bad = (*client)->CallTool(Within(), "get-sum", R"({"a":"one"})");
  ASSERT_TRUE(bad) << bad.error().message();
  EXPECT_TRUE(bad->is_error);
  EXPECT_FALSE(TextOf(*bad).empty());
  EXPECT_TRUE((*client)->Close());
}

TEST(McpStdioPeersTest, FilesystemServesItsFolderAndRefusesOthers) {
  QUILLO_REQUIRE_MCP(peers);
  TempDir root;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the server is started.
  std::ofstream(root.path() + "/notes.txt") << "first line\n";
  auto client = DialStdio(Within(), peers.Filesystem(root.path()), {});
  ASSERT_TRUE(client) << client.error().message();
  auto tools = (*client)->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_THAT(Names(*tools), ::testing::IsSupersetOf({"list_directory", "read_text_file", "write_file"}));

  // Building the arguments as JSON escapes whatever characters the temporary path contains.
  qb::Json args = {{"path", root.path()}};
  auto listing = (*client)->CallTool(Within(), "list_directory", qb::JsonCompact(args));
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_THAT(TextOf(*listing), HasSubstr("[FILE] notes.txt"));

  auto read = (*client)->CallTool(Within(), "read_text_file", qb::JsonCompact(qb::Json{{"path", root.path() + "/notes.txt"}}));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_THAT(TextOf(*read), HasSubstr("first line"));

  // This path lies outside the folder given to the server. The refusal comes from the tool, so the
  // call succeeds and is_error is set.
  auto outside = (*client)->CallTool(Within(), "read_text_file", R"({"path":"/etc/hostname"})");
  ASSERT_TRUE(outside) << outside.error().message();
  EXPECT_TRUE(outside->is_error);
}

TEST(McpStdioScriptedTest, BannerIsDroppedPagesAreJoinedAndMessagesHaveTheirShape) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"banner"}), {});
  ASSERT_TRUE(client) << client.error().message();
  EXPECT_EQ((*client)->server_info().name, "scripted");
  EXPECT_EQ((*client)->server_info().version, "9.9");
  auto tools = (*client)->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  // The three names come from two pages: the second tools/list request checked below carries the
  // cursor "page-2".
  EXPECT_EQ(Names(*tools), (std::vector<std::string>{"echo", "seen", "third"}));
  ASSERT_TRUE((*tools)[0].annotations);
  EXPECT_TRUE((*tools)[0].annotations->read_only_hint);

  auto seen = (*client)->CallTool(Within(), "seen", "");
  ASSERT_TRUE(seen) << seen.error().message();
  // The "seen" tool returns the lines the server has received, as a JSON array of strings. The
  // fifth is the very call that asks for them.
  auto lines = qb::JsonParse(TextOf(*seen));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 5u) << lines->dump();
  EXPECT_EQ((*lines)[0], R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"yuq-harness","version":"1.0"}}})");
  EXPECT_EQ((*lines)[1], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ((*lines)[2], R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{}})");
  EXPECT_EQ((*lines)[3], R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"cursor":"page-2"}})");
  // Empty arguments leave the "arguments" member out altogether. The ids run from 1 to 4 over five
  // messages because the notification has none.
  EXPECT_EQ((*lines)[4], R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"seen"}})");
}

TEST(McpStdioScriptedTest, AnswersInAnyOrderReachTheirOwnCallers) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"reverse"}), {});
  ASSERT_TRUE(client) << client.error().message();
  std::string first;
  std::thread t([&] {
    auto r = (*client)->CallTool(Within(), "echo", R"({"message":"one"})");
    first = r ? TextOf(*r) : r.error().message();
  });
  std::this_thread::sleep_for(200ms);  // let the first request be held by the server
  auto second = (*client)->CallTool(Within(), "echo", R"({"message":"two"})");
  // The join has to come before the assertion: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the program. It also makes `first` ready to be
  // read.
  t.join();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(TextOf(*second), "two");
  EXPECT_EQ(first, "one");
  // The server's ping, the stray answer and the repeated one changed nothing.
  auto seen = (*client)->CallTool(Within(), "seen", "");
  ASSERT_TRUE(seen) << seen.error().message();
}

TEST(McpStdioScriptedTest, AWaitingCallEndsWithItsContext) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"reverse"}), {});
  ASSERT_TRUE(client) << client.error().message();
  // With no second request to release it, the server holds this one back. The 300 ms apply to this
  // call alone, as the handshake ran under its own context, and the error is the context's own
  // text.
  auto held = (*client)->CallTool(qb::Context::Background().WithTimeout(300ms), "echo", R"({"message":"x"})");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().message(), "context deadline exceeded");
}

TEST(McpStdioScriptedTest, AChildThatDiesFailsTheWaitingCallAndEveryLaterOne) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"die-on-call"}), {});
  ASSERT_TRUE(client) << client.error().message();
  auto waiting = (*client)->CallTool(Within(), "echo", R"({"message":"x"})");
  ASSERT_FALSE(waiting);
  // The call in flight may report the death in either of two forms, so both are accepted. Once the
  // child is known to be dead, the later call has a single fixed text with the cause and the
  // standard error.
  EXPECT_THAT(waiting.error().message(), AnyOf("mcp: jsonrpc error -32000: 插件进程已退出: dying now",
                                               "插件进程已退出（stderr: dying now\n）"));
  auto later = (*client)->CallTool(Within(), "echo", R"({"message":"x"})");
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), "插件进程已退出: dying now（stderr: dying now\n）");
}

TEST(McpStdioScriptedTest, StandardErrorOfAChildThatExitsNamesTheCause) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"stderr-exit"}), {});
  // The child exits before the handshake is done, so the dial itself fails. Its error must name
  // both the failed step and what the child wrote to standard error.
  ASSERT_FALSE(client);
  EXPECT_THAT(client.error().message(), HasSubstr("initialize 握手失败: "));
  EXPECT_THAT(client.error().message(), HasSubstr("插件进程已退出: fatal: bad config"));
}

TEST(McpStdioScriptedTest, ServerVersionsAreCheckedAndARefusedChildIsReaped) {
  QUILLO_REQUIRE_MCP(peers);
  TempDir dir;
  struct Case {
    std::string version;
    std::string error;  // empty: accepted
  } cases[] = {
      {"2024-11-05", ""},
      {"2025-03-26", ""},
      {"none", ""},
      {"null-result", ""},
      {"2024-10-07", "initialize 握手失败: 服务端协议版本 \"2024-10-07\" 不受支持"},
  };
  for (const auto& c : cases) {
    // Each version gets its own file, so a refused case cannot read the process id left by an
    // earlier one.
    std::string pidfile = dir.path() + "/pid-" + c.version;
    auto client = DialStdio(Within(), peers.Scripted({"version=" + c.version, "pidfile=" + pidfile}), {});
    if (c.error.empty()) {
      ASSERT_TRUE(client) << c.version << ": " << client.error().message();
      continue;
    }
    ASSERT_FALSE(client) << c.version;
    EXPECT_EQ(client.error().message(), c.error);
    // There is no waiting or retrying here: the child must already be reaped when the failed dial
    // returns.
    auto pid = qb::ReadFile(pidfile);
    ASSERT_TRUE(pid);
    // Gone and reaped: even a zombie would still answer signal 0.
    EXPECT_EQ(::kill(std::stoi(*pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

TEST(McpStdioScriptedTest, ServerErrorsReachTheCaller) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"rpc-error"}), {});
  ASSERT_TRUE(client) << client.error().message();
  auto r = (*client)->CallTool(Within(), "echo", "{}");
  ASSERT_FALSE(r);
  // An error object from the server makes the call itself fail, unlike a tool's own failure, and
  // its data is appended in parentheses.
  EXPECT_EQ(r.error().message(), R"(mcp: jsonrpc error -32601: no such tool ({"hint":"x"}))");
}

TEST(McpStdioScriptedTest, OverlongLinesAreDroppedAndTheConnectionLives) {
  QUILLO_REQUIRE_MCP(peers);
  auto client = DialStdio(Within(), peers.Scripted({"long-line"}), {});
  ASSERT_TRUE(client) << client.error().message();
  // The answer to this call must still be found after the overlong line has been skipped, which
  // shows that reading picks up again at the next line.
  auto r = (*client)->CallTool(Within(), "echo", R"({"message":"after"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(TextOf(*r), "after");
}

TEST(McpStdioScriptedTest, AFloodOfStandardErrorKeepsOnlyItsTail) {
  QUILLO_REQUIRE_MCP(peers);
  auto tr = StdioTransport::Start(peers.Scripted({"stderr-flood"}), {});
  ASSERT_TRUE(tr) << tr.error().message();
  auto client = Client::Dial(Within(), *tr);
  ASSERT_TRUE(client) << client.error().message();
  // A child blocks once its standard error pipe is full and nobody reads it. An answer here shows
  // that the pipe is drained even though only a limited tail is kept.
  auto r = (*client)->CallTool(Within(), "echo", R"({"message":"still here"})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(TextOf(*r), "still here");
  std::string err = (*tr)->Stderr();
  EXPECT_FALSE(err.empty());
  EXPECT_LE(err.size(), StdioTransport::kMaxStderr);
}

TEST(McpStdioScriptedTest, CloseKillsAChildThatIgnoresTheEndOfItsInput) {
  QUILLO_REQUIRE_MCP(peers);
  auto tr = StdioTransport::Start(peers.Scripted({"ignore-eof"}), {});
  ASSERT_TRUE(tr) << tr.error().message();
  auto client = Client::Dial(Within(), *tr);
  ASSERT_TRUE(client) << client.error().message();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*client)->Close());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that Close first gives the child time to leave by itself; the upper
  // bound shows that it does not wait forever. Having to kill the child still counts as a
  // successful close.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 10s);
  (*tr)->KillAndReap();
  // By the time KillAndReap returns, the death must be recorded, since the quick second Close and
  // the failing call below both build on it.
  ASSERT_TRUE((*tr)->DeadErr());
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE((*tr)->Close());  // dead: at once
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  auto r = (*client)->CallTool(Within(), "echo", "{}");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("插件进程已退出"));
}

// An empty list and an empty program name are refused alike, even when arguments follow the name.
// For a missing program only the prefix is compared, as the reason after it comes from the system.
TEST(McpStdioScriptedTest, CommandsThatCannotStart) {
  struct Case {
    std::vector<std::string> command;
    std::string error_prefix;
  } cases[] = {
      {{}, "stdio 插件命令为空"},
      {{"", "x"}, "stdio 插件命令为空"},
      {{"/nonexistent/plugin"}, "启动插件 /nonexistent/plugin: "},
  };
  for (const auto& c : cases) {
    auto client = DialStdio(Within(), c.command, {});
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().message().starts_with(c.error_prefix)) << client.error().message();
  }
}

}  // namespace
}  // namespace harness::mcp
