// The "workflow" tool inside a harness: the root's model hands it a script, the script's
// sub-agents answer through the scripted endpoint, and the script's value reaches the root.
#include <gtest/gtest.h>

#include <thread>

#include "rig.h"

namespace harness::app {
namespace {

namespace qb = quillo::base;
using testing::HangReply;
using testing::MessagesOf;
using testing::Rig;
using testing::TextStream;
using testing::ToolReply;
using testing::WaitFor;

TEST(WorkflowTool, PipelineOfSubagentsAnswersTheRoot) {
  Rig rig;
  qb::Json args = qb::Json::object();
  args["meta"] = {{"name", "shout"}, {"description", "shout every word"}};
  args["args"] = {{"words", {"a", "b", "c"}}};
  args["script"] =
      "phase('start');"
      "const r = await pipeline(args.words, w => agent('shout ' + w, {label: 'w-' + w, phase: 'shout'}),"
      " (s, w, i) => i + ':' + s);"
      "log('done', r.length);"
      "return r";
  rig.server.PushFor("", ToolReply("workflow", args.dump()));
  for (std::string w : {"a", "b", "c"}) rig.server.PushFor("w-" + w, TextStream(w + "!"));
  rig.server.PushFor("", TextStream("all shouted"));

  auto answer = rig.h->Root().RunAs(qb::Context::Background(), "shout the words", true);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "all shouted");

  // The script's value, as JSON, is the tool result the root's model saw.
  ASSERT_EQ(rig.RequestsOf("").size(), 2u);
  std::string second = MessagesOf(rig.RequestsOf("")[1]);
  EXPECT_NE(second.find(R"([\"0:a!\",\"1:b!\",\"2:c!\"])"), std::string::npos) << second;
  // Each item ran one sub-agent of the root with its own label and the script's prompt.
  for (std::string w : {"a", "b", "c"}) {
    auto reqs = rig.RequestsOf("w-" + w);
    ASSERT_EQ(reqs.size(), 1u) << w;
    EXPECT_EQ(reqs[0].LastMessage(), "shout " + w);
  }
  std::string listing = rig.Exec("list_agents", "").text;
  EXPECT_NE(listing.find("label=\"w-b\""), std::string::npos) << listing;
  // The narration went out as the root's "phase" events.
  auto phases = rig.EventsOf("phase");
  EXPECT_NE(std::find(phases.begin(), phases.end(), "start"), phases.end());
  EXPECT_EQ(std::count(phases.begin(), phases.end(), "[shout] w-a"), 1);
  EXPECT_NE(std::find(phases.begin(), phases.end(), "[shout] done 3"), phases.end());
}

// Cancelling the tool call ends the script and the turn of the sub-agent it is waiting for.
TEST(WorkflowTool, CancelStopsTheWaitingSubagent) {
  Rig rig;
  rig.server.PushFor("slow", HangReply());
  qb::Json args = qb::Json::object();
  args["meta"] = {{"name", "wait"}, {"description", "waits"}};
  args["script"] = "return await agent('take your time', {label: 'slow'})";
  qb::Context ctx = qb::Context::Background().WithCancel();
  std::thread canceller([&] {
    WaitFor([&] { return !rig.RequestsOf("slow").empty(); });
    ctx.Cancel();
  });
  tools::Result r = rig.h->Root().Reg().Execute(ctx, "workflow", args.dump());
  canceller.join();
  ASSERT_EQ(rig.RequestsOf("slow").size(), 1u);
  EXPECT_NE(r.err.find("workflow script failed"), std::string::npos) << r.err << " / " << r.text;
  EXPECT_TRUE(WaitFor([&] { return rig.Exec("list_agents", "").text.find("status=idle") != std::string::npos; }))
      << rig.Exec("list_agents", "").text;
}

}  // namespace
}  // namespace harness::app
