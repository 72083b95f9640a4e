/*
 * Checks both ends of event naming: the builders that put an id into a fixed name, and
 * IsStreamEvent, which reads a finished name and says whether its payload is a byte stream. The
 * second test feeds some builder results to IsStreamEvent, so the two must agree on the shape
 * prefix:ID:suffix.
 */
#include "events/events.h"

#include <gtest/gtest.h>

namespace quillo::events {
namespace {

TEST(EventsTest, BuildersFillTheIdUnchanged) {
  struct Case {
    // A plain function pointer lets a row name its builder directly, so a builder with another
    // signature does not fit this table.
    std::string (*builder)(std::string_view);
    const char* want;
  } cases[] = {
      {TerminalOutput, "term:ID:output"},
      {TerminalExit, "term:ID:exit"},
      {TerminalDisconnected, "term:ID:disconnected"},
      {TerminalReconnected, "term:ID:reconnected"},
      {TerminalClosed, "term:ID:closed"},
      {TerminalUnresponsive, "term:ID:unresponsive"},
      {TerminalResponsive, "term:ID:responsive"},
      {ExecOutput, "exec:ID:output"},
      {ExecExit, "exec:ID:exit"},
      {SftpProgress, "sftp:ID:progress"},
      {SftpDone, "sftp:ID:done"},
      {SftpError, "sftp:ID:error"},
      {SftpPollChanged, "sftppoll:ID:changed"},
      {SftpPollError, "sftppoll:ID:error"},
      {ContainersPollChanged, "containerpoll:ID:changed"},
      {ContainersPollError, "containerpoll:ID:error"},
      {ImagePullProgress, "image:ID:progress"},
      {ImagePullDone, "image:ID:done"},
      {ImagePullError, "image:ID:error"},
      {ContainerLogData, "clogs:ID:data"},
      {ContainerLogDone, "clogs:ID:done"},
      {ContainerLogError, "clogs:ID:error"},
      {DBViewSetSQL, "dbview:ID:set-sql"},
      {AiToken, "ai:ID:token"},
      {AiThinking, "ai:ID:thinking"},
      {AiTool, "ai:ID:tool"},
      {AiChoice, "ai:ID:choice"},
      {AiApproval, "ai:ID:approval"},
      {AiDone, "ai:ID:done"},
      {AiError, "ai:ID:error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.builder("ID"), c.want);
  // Colons, spaces and quotes in an id stay as they are.
  EXPECT_EQ(TerminalOutput("a:b \"c\""), "term:a:b \"c\":output");
  // An empty id is not refused; the two colons simply meet.
  EXPECT_EQ(AiDone(""), "ai::done");
}

// Prefix, id and suffix all count: "clogs:c:output" has the wrong prefix, "term::output" has no
// id, and "term:x:outputs" runs past the suffix.
TEST(EventsTest, OnlyOutputEventsAreByteStreams) {
  const struct {
    std::string name;
    bool stream;
  } cases[] = {
      {TerminalOutput("7f3c"), true}, {ExecOutput("e1"), true},      {TerminalExit("7f3c"), false},
      {AiToken("a"), false},          {"clogs:c:output", false},      {"term::output", false},
      {"term:", false},               {":output", false},             {"term:x:outputs", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStreamEvent(c.name), c.stream) << c.name;
}

}  // namespace
}  // namespace quillo::events
