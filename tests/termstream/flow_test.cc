#include "termstream/flow.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "termstream/sink.h"

namespace quillo::termstream {
namespace {

// What the source was told, in order.
struct Source {
  std::vector<bool> calls;
  OutputFlow::Source Func() {
    return [this](bool paused) { calls.push_back(paused); };
  }
};

TEST(OutputFlowTest, PausesAtTheHighMarkAndResumesAtTheLowOne) {
  struct Step {
    bool sent;  // else acknowledged
    std::size_t bytes;
    bool paused_after;
  };
  // High 100, low 40.
  const std::vector<Step> steps = {
      {true, 99, false},  {true, 1, true},    // reaching the high mark pauses
      {true, 500, true},                     // output already on its way still counts
      {false, 500, true}, {false, 59, true},  // 41 outstanding: still above the low mark
      {false, 1, false},                     // 40: resumed
      {true, 59, false},  {false, 1000, false},  // more acknowledged than sent: all of it
      {true, 100, true},
  };
  OutputFlow flow(100, 40);
  Source src;
  flow.Attach(src.Func());
  std::vector<bool> expected;  // a source starts out reading: attaching tells it nothing
  for (const Step& s : steps) {
    bool was = flow.Paused();
    if (s.sent) flow.Sent(s.bytes);
    else flow.Acked(s.bytes);
    EXPECT_EQ(flow.Paused(), s.paused_after) << s.bytes;
    if (was != s.paused_after) expected.push_back(s.paused_after);
  }
  EXPECT_EQ(src.calls, expected) << "one call per change, none for the same state";
  EXPECT_EQ(flow.Outstanding(), 100u);

  // A new source (a reconnect) is paused at once; release resumes and forgets.
  Source next;
  flow.Attach(next.Func());
  flow.Release();
  EXPECT_EQ(next.calls, (std::vector<bool>{true, false}));
  EXPECT_EQ(flow.Outstanding(), 0u);
  flow.Detach();
  flow.Sent(1000);
  EXPECT_EQ(next.calls.size(), 2u);
}

TEST(OutputFlowTest, ShellSinksAreFoundByIdForAsLongAsTheyLive) {
  Source src;
  {
    TerminalSink shell(nullptr, "flow-shell", TerminalSink::Road::kShell);
    TerminalSink exec(nullptr, "flow-exec", TerminalSink::Road::kExec);
    ASSERT_NE(shell.flow(), nullptr);
    EXPECT_EQ(exec.flow(), nullptr);
    shell.flow()->Attach(src.Func());
    shell.Output(std::string(OutputFlow::kHighMark, 'x'));
    EXPECT_TRUE(shell.flow()->Paused());
    EXPECT_TRUE(FlowTable::Process().Ack("flow-shell", OutputFlow::kHighMark - OutputFlow::kLowMark));
    EXPECT_FALSE(shell.flow()->Paused());
    EXPECT_FALSE(FlowTable::Process().Ack("flow-exec", 1));

    shell.Output(std::string(OutputFlow::kHighMark, 'x'));
    FlowTable::Process().ReleaseAll();
    EXPECT_FALSE(shell.flow()->Paused());
    EXPECT_EQ(shell.flow()->Outstanding(), 0u);
  }
  EXPECT_EQ(src.calls, (std::vector<bool>{true, false, true, false}));
  EXPECT_FALSE(FlowTable::Process().Ack("flow-shell", 1)) << "a closed terminal leaves the table";
}

}  // namespace
}  // namespace quillo::termstream
