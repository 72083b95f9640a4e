#include "events/events.h"

#include <gtest/gtest.h>

#include "base/ids.h"

namespace quillo::events {
namespace {

TEST(EventsTest, BuildersFillTheIdUnchanged) {
  struct Case {
    std::string (*builder)(std::string_view);
    const char* want;
  } cases[] = {
      {TerminalOutput, "term:ID:output"},
      {TerminalExit, "term:ID:exit"},
      {TerminalDisconnected, "term:ID:disconnected"},
      {TerminalReconnected, "term:ID:reconnected"},
      {TerminalClosed, "term:ID:closed"},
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
  EXPECT_EQ(AiDone(""), "ai::done");
}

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

TEST(EventsTest, StreamsGoAsBase64PiecesOfAtMost5120Bytes) {
  std::string data;
  for (int i = 0; i < 12000; ++i) data.push_back(static_cast<char>(i * 7));
  auto pieces = EncodeStream(data);
  ASSERT_EQ(pieces.size(), 3u);
  std::string joined;
  for (const auto& p : pieces) {
    auto raw = base::Base64Decode(p);
    ASSERT_TRUE(raw.has_value());
    EXPECT_LE(raw->size(), kStreamPieceBytes);
    joined += *raw;
  }
  EXPECT_EQ(joined, data);
  EXPECT_EQ(base::Base64Decode(pieces[2])->size(), 12000u - 2 * 5120u);
  EXPECT_TRUE(EncodeStream("").empty());
  EXPECT_EQ(EncodeStreamPiece("hi"), "aGk=");
}

}  // namespace
}  // namespace quillo::events
