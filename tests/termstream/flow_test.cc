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

TEST(OutputFlowTest, SinksOfBothRoadsAreFoundByIdForAsLongAsTheyLive) {
  // Exec views acknowledge what they draw as terminal tabs do, so both roads keep a flow.
  for (auto [road, id] : {std::pair{TerminalSink::Road::kShell, "flow-shell"},
                          std::pair{TerminalSink::Road::kExec, "flow-exec"}}) {
    SCOPED_TRACE(id);
    Source src;
    {
      TerminalSink sink(nullptr, id, road);
      sink.flow().Attach(src.Func());
      sink.Output(std::string(OutputFlow::kHighMark, 'x'));
      EXPECT_TRUE(sink.flow().Paused());
      EXPECT_TRUE(FlowTable::Process().Ack(id, OutputFlow::kHighMark - OutputFlow::kLowMark));
      EXPECT_FALSE(sink.flow().Paused());

      sink.Output(std::string(OutputFlow::kHighMark, 'x'));
      FlowTable::Process().ReleaseAll();
      EXPECT_FALSE(sink.flow().Paused());
      EXPECT_EQ(sink.flow().Outstanding(), 0u);
    }
    EXPECT_EQ(src.calls, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(FlowTable::Process().Ack(id, 1)) << "a closed terminal leaves the table";
  }
}

}  // namespace
}  // namespace quillo::termstream
