#include "termstream/flow.h"

#include <gtest/gtest.h>

#include <chrono>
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

// A page drawing at `pace` bytes a second, acknowledging every `step` bytes with what is
// outstanding always above a step: after `seconds` of it, the high mark.
struct PacedPage {
  std::chrono::steady_clock::time_point now{};
  OutputFlow flow{OutputFlow::kHighMark, OutputFlow::kLowMark, [this] { return now; }};
  void Draw(double pace, double seconds, std::size_t step = 128 << 10) {
    const auto every = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(step) / pace));
    for (double t = 0; t < seconds; t += static_cast<double>(step) / pace) {
      flow.Sent(step);
      now += every;
      flow.Acked(step);
    }
  }
};

TEST(OutputFlowTest, HighMarkIsTheDrawingOfATimeBetweenTheFloorAndTheCap) {
  const double draw_ahead = std::chrono::duration<double>(OutputFlow::kDrawAhead).count();
  struct Case {
    const char* what;
    double pace;  // bytes a second
    std::size_t high;
  };
  const std::vector<Case> cases = {
      {"slow page: the floor", 1e6, OutputFlow::kHighMark},
      {"fast page: its pace", 10e6, static_cast<std::size_t>(10e6 * draw_ahead)},
      {"very fast page: the cap", 200e6, OutputFlow::kMaxHigh},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PacedPage page;
    page.flow.Sent(1);  // something stays outstanding throughout, as in a flood
    page.Draw(c.pace, 2);
    EXPECT_NEAR(static_cast<double>(page.flow.HighMark()), static_cast<double>(c.high), 0.02 * c.high);
  }
}

TEST(OutputFlowTest, HighMarkFollowsThePageAndIdleTimeIsNotSlowDrawing) {
  PacedPage page;
  page.flow.Sent(1);
  page.Draw(20e6, 2);
  const std::size_t fast = page.flow.HighMark();
  EXPECT_GT(fast, 2 * OutputFlow::kHighMark);

  // Idle between two runs (everything drawn, then silence): not a slower page.
  page.flow.Acked(1);
  page.now += std::chrono::milliseconds(300);
  page.flow.Sent(1);
  page.Draw(20e6, 0.2);
  EXPECT_NEAR(static_cast<double>(page.flow.HighMark()), static_cast<double>(fast), 0.05 * fast);

  // The page slows down (a busy machine): within two spans the mark follows.
  page.Draw(4e6, 3 * std::chrono::duration<double>(OutputFlow::kPaceSpan).count());
  EXPECT_NEAR(static_cast<double>(page.flow.HighMark()), 4e6 * std::chrono::duration<double>(OutputFlow::kDrawAhead).count(),
              0.05 * 4e6 * 0.15);

  // Long silence, then a new flood: it starts from the floor until timed again.
  page.flow.Acked(page.flow.Outstanding());
  page.now += std::chrono::seconds(10);
  page.flow.Sent(1);
  page.flow.Acked(1);
  EXPECT_EQ(page.flow.HighMark(), OutputFlow::kHighMark);

}

TEST(OutputFlowTest, SinksOfBothRoadsAreFoundByIdForAsLongAsTheyLive) {
  // Exec views acknowledge what they draw as terminal tabs do, so both roads keep a flow.
  for (auto [road, id] : {std::pair{TerminalSink::Road::kShell, "flow-shell"},
                          std::pair{TerminalSink::Road::kExec, "flow-exec"}}) {
    SCOPED_TRACE(id);
    Source src;
    auto table = std::make_shared<FlowTable>();
    {
      TerminalSink sink(nullptr, id, road, table);
      sink.flow().Attach(src.Func());
      sink.Output(std::string(OutputFlow::kHighMark, 'x'));
      EXPECT_TRUE(sink.flow().Paused());
      EXPECT_TRUE(table->Ack(id, OutputFlow::kHighMark - OutputFlow::kLowMark));
      EXPECT_FALSE(sink.flow().Paused());

      sink.Output(std::string(OutputFlow::kHighMark, 'x'));
      table->ReleaseAll();
      EXPECT_FALSE(sink.flow().Paused());
      EXPECT_EQ(sink.flow().Outstanding(), 0u);
    }
    EXPECT_EQ(src.calls, (std::vector<bool>{true, false, true, false}));
    EXPECT_FALSE(table->Ack(id, 1)) << "a closed terminal leaves the table";
  }
}

}  // namespace
}  // namespace quillo::termstream
