/*
 * Checks what TerminalSink passes to its emit function: event names formed from the road and the
 * terminal's id, output cut into pieces, and the exit payload. A Recorder serves as the emit
 * function and keeps a copy of each event in order.
 */
#include "termstream/sink.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "termstream/pieces.h"


namespace quillo::termstream {
namespace {

struct Event {
  std::string name;
  base::Json payload;
};

// The function returned by Func points back to this object, so the recorder must outlive the sink
// and stay where it is.
struct Recorder {
  std::vector<Event> events;
  events::EmitFunc Func() {
    return [this](std::string_view name, const base::Json& payload) { events.push_back({std::string(name), payload}); };
  }
};

TEST(TerminalSinkTest, EachRoadNamesItsEventsAndCutsOutputIntoPieces) {
  struct Case {
    TerminalSink::Road road;
    std::vector<std::string> names;  // output pieces, exit, then disconnected and closed when sent
  };
  const std::vector<Case> cases = {
      {TerminalSink::Road::kShell,
       {"term:t1:output", "term:t1:output", "term:t1:exit", "term:t1:disconnected", "term:t1:closed"}},
      {TerminalSink::Road::kExec, {"exec:t1:output", "exec:t1:output", "exec:t1:exit"}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    TerminalSink sink(rec.Func(), "t1", c.road);
    // One byte over the piece size, so a single Output call gives two events.
    const std::string data(5121, 'a');
    sink.Output(data);
    // Empty output emits no event at all.
    sink.Output("");
    sink.Exit(base::Json{{"code", 3}, {"message", "exit status 3"}});
    // On the exec road this call and the next emit nothing, so the expected names end at exit.
    sink.Disconnected();
    sink.Closed();

    std::vector<std::string> names;
    for (const auto& e : rec.events) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
    ASSERT_GE(rec.events.size(), 3u);
    std::string joined = std::string(StreamBytes(rec.events[0].payload)) +
                         std::string(StreamBytes(rec.events[1].payload));
    EXPECT_EQ(joined, data);
    EXPECT_EQ(rec.events[2].payload["code"], 3);
    // Runs only for the shell road, whose last two events carry no payload.
    for (std::size_t i = 3; i < rec.events.size(); ++i) EXPECT_TRUE(rec.events[i].payload.is_null());
  }
}

TEST(TerminalSinkTest, WithoutAnEmitFunctionEverythingIsDropped) {
  TerminalSink sink(nullptr, "t1", TerminalSink::Road::kShell);
  sink.Output("data");
  sink.Exit(base::Json::object());
  sink.Disconnected();
  sink.Closed();
}

}  // namespace
}  // namespace quillo::termstream
