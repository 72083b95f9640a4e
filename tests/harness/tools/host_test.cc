/*
 * Checks the host used when no user is present, the JSON forms of questions and answers, and the
 * store that keeps tool output in files. The host cases run the same calls with auto-approval off
 * and on. The store case is one long sequence on a single temporary directory: it saves under
 * several kinds, saves from many threads, counts the files, then cleans up. Its order matters,
 * because file numbers and the final count depend on every save made before.
 */
#include "harness/tools/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "harness/tools/artifacts.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace qb = quillo::base;
using testing::ModeOf;
using testing::ArtifactPath;
using testing::ReadText;
using testing::TempDir;

TEST(NoopHostTest, AnswersWithoutAUser) {
  qb::Context ctx = qb::Context::Background();
  for (bool auto_approve : {false, true}) {
    NoopHost h(auto_approve);
    // The requested escalation and the plan both follow auto_approve, and no directory is granted
    // even when the answer is yes.
    EscalationDecision esc = h.ApproveEscalation(ctx, "write", "/etc/x", "danger-full-access", "why");
    EXPECT_EQ(esc.approved, auto_approve);
    EXPECT_EQ(esc.grant_dir, "");
    ApproveDecision plan = h.ApprovePlan(ctx, "# plan");
    EXPECT_EQ(plan.approved, auto_approve);
    EXPECT_EQ(plan.feedback, auto_approve ? ""
                                          : "plan approval is unavailable without an interactive user; continue "
                                            "planning or finish with a summary");
    // Tool approval does not follow the flag: it is granted in both rounds of the loop.
    EXPECT_TRUE(h.ApproveTool(ctx, "bash", "{}").approved);
    // A question cannot be answered by auto-approval, so it fails in both rounds. The error text
    // tells the model how to go on.
    qb::Result<Answers> ask = h.AskUser(ctx, {Question{.id = "q", .question = "?", .header = "", .options = {}, .multi_select = false}});
    ASSERT_FALSE(ask);
    EXPECT_EQ(ask.error().message(),
              "no interactive user is available in this session; proceed without asking, state assumptions in the "
              "final answer");
  }
  std::vector<std::string> events;
  NoopHost with_events(false, [&](std::string_view kind, std::string_view text) {
    events.push_back(std::string(kind) + "=" + std::string(text));
  });
  with_events.NotifyEvent("tool", "read a.txt");
  // Without a callback the event is dropped, so the list checked below still holds just the one
  // entry from with_events.
  NoopHost silent;
  silent.NotifyEvent("tool", "ignored");
  EXPECT_EQ(events, std::vector<std::string>{"tool=read a.txt"});
}

TEST(HostTest, AnswersAndQuestionsAsJson) {
  Answers answers;
  // Inserted as b then a, yet expected as a then b, so the JSON text does not depend on insertion
  // order.
  answers["b"] = "second";
  answers["a"] = qb::Json::array({"x", "y"});
  qb::Result<std::string> text = MarshalAnswers(answers);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":["x","y"],"b":"second"})");

  Question bare{.id = "q1", .question = "Which?", .header = "", .options = {}, .multi_select = false};
  // An empty header, an empty option list and a false multi_select are left out of the JSON
  // instead of being written as empty values.
  EXPECT_EQ(qb::JsonCompact(ToJson(bare)), R"({"id":"q1","question":"Which?"})");
  Question full{.id = "q2", .question = "Pick", .header = "H", .options = {{"A", ""}, {"B", "the b"}}, .multi_select = true};
  std::string j = qb::JsonCompact(ToJson(full));
  EXPECT_EQ(j, R"({"id":"q2","question":"Pick","header":"H","options":[{"label":"A"},{"label":"B","description":"the b"}],"multi_select":true})");
  // Reads the text back into a fresh Question to show that writing and parsing agree, including
  // the option that has a description.
  Question back;
  ASSERT_TRUE(FromJson(*qb::JsonParse(j), back));
  EXPECT_EQ(back.options.size(), 2u);
  EXPECT_EQ(back.options[1].description, "the b");
  EXPECT_TRUE(back.multi_select);
}

TEST(ArtifactsTest, NumbersFilesAcrossKindsAndCleansUp) {
  TempDir home;
  qb::Result<std::shared_ptr<Artifacts>> store = NewArtifacts(home / "artifacts");
  ASSERT_TRUE(store) << store.error().message();
  Artifacts& a = **store;
  EXPECT_TRUE(a.Dir().starts_with(home / "artifacts/run-")) << a.Dir();
  EXPECT_EQ(ModeOf(home / "artifacts"), 0700u);
  EXPECT_EQ(ModeOf(a.Dir()), 0700u);
  qb::Result<std::string> p1 = a.Save("grep", "one");
  qb::Result<std::string> p2 = a.Save("grep", "two");
  qb::Result<std::string> p3 = a.Save("glob", "three");
  ASSERT_TRUE(p1 && p2 && p3);
  // One counter serves all kinds: two grep files take 1 and 2, so the first glob file gets 3, not
  // 1.
  EXPECT_EQ(*p1, ArtifactPath(a.Dir(), "grep", 1));
  EXPECT_EQ(*p2, ArtifactPath(a.Dir(), "grep", 2));
  EXPECT_EQ(*p3, ArtifactPath(a.Dir(), "glob", 3));
  EXPECT_EQ(ReadText(*p2), "two");
  // The file itself is readable by others, but the 0700 directories above it keep them from
  // reaching it.
  EXPECT_EQ(ModeOf(*p3), 0644u);

  // Concurrent saves never share a file.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ASSERT_TRUE(a.Save("bash", "x")); });
  for (auto& t : threads) t.join();
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(a.Dir())) files += e.is_regular_file();
  // Three saves above plus eight from the threads make 11; two threads sharing a number would
  // leave fewer files.
  EXPECT_EQ(files, 11u);

  a.Cleanup();
  EXPECT_FALSE(std::filesystem::exists(a.Dir()));
  a.Cleanup();  // already gone: nothing happens
  // A save after Cleanup must fail rather than bring the directory back.
  EXPECT_FALSE(a.Save("grep", "late"));

  // A null store and a store with an empty directory give the same error, so callers handle both
  // in one way.
  EXPECT_EQ(SaveArtifact(nullptr, "grep", "x").error().message(), "artifacts store unavailable");
  EXPECT_EQ(Artifacts("").Save("grep", "x").error().message(), "artifacts store unavailable");
}

}  // namespace
}  // namespace harness::tools
