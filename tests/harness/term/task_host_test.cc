#include "harness/term/task_host.h"

#include <gtest/gtest.h>

#include <deque>

namespace harness::term {
namespace {

namespace qb = quillo::base;
using tools::Question;

// A host whose input lines and terminal state the test gives; it keeps the prompts shown.
struct Scripted {
  explicit Scripted(std::deque<std::string> lines, bool auto_approve = false, bool tty_in = true)
      : lines_(std::move(lines)),
        host(
            auto_approve,
            [this](std::string_view prompt) -> std::optional<std::string> {
              shown += prompt;
              if (lines_.empty()) return std::nullopt;
              std::string l = lines_.front();
              lines_.pop_front();
              return l;
            },
            [tty_in] { return tty_in; }) {
    host.SetTtyOut(true);
  }
  std::deque<std::string> lines_;
  std::string shown;
  TaskHost host;
};

const Question kThree{.id = "q",
                      .question = "which?",
                      .header = "Pick",
                      .options = {{"one", "first"}, {"two", ""}, {"three", ""}},
                      .multi_select = false};

TEST(TaskHost, SingleSelectAnswers) {
  struct Case {
    std::string line;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"2", "two"}, {" 3 ", "three"}, {"0", "0"}, {"4", "4"}, {"", "one"},
                                         {"my own", "my own"}}) {
    EXPECT_EQ(ChooseOption(kThree, c.line), qb::Json(c.want)) << c.line;
  }
}

TEST(TaskHost, MultiSelectAnswers) {
  Question q = kThree;
  q.multi_select = true;
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{{"1,3", {"one", "three"}},
                                         {"1，extra", {"one", "extra"}},
                                         {"red, green", {"red, green"}},
                                         {"", {"one"}},
                                         {"  ", {"one"}}}) {
    EXPECT_EQ(ChooseOption(q, c.line), qb::Json(c.want)) << c.line;
  }
}

TEST(TaskHost, ApprovalsAtTheTerminal) {
  qb::Context ctx = qb::Context::Background();
  Scripted s({"D", "d", "Y", "try again", "", "2", "yes", "use the other file"});
  auto write = s.host.ApproveEscalation(ctx, "write", "/w/out/file.txt", "write", "outside");
  EXPECT_TRUE(write.approved);
  EXPECT_EQ(write.grant_dir, "/w/out");
  EXPECT_FALSE(s.host.ApproveEscalation(ctx, "bash", "make", "danger-full-access", "build").approved);
  EXPECT_TRUE(s.host.ApproveTool(ctx, "bash", "{}").approved);
  auto fb = s.host.ApproveTool(ctx, "bash", "{}");
  EXPECT_FALSE(fb.approved);
  EXPECT_EQ(fb.feedback, "try again");
  auto empty_plan = s.host.ApprovePlan(ctx, "# p");
  EXPECT_EQ(empty_plan.feedback, "（用户未批准且无反馈）");
  EXPECT_EQ(s.host.ApprovePlan(ctx, "# p").feedback, "（用户未批准且无反馈）");
  EXPECT_TRUE(s.host.ApprovePlan(ctx, "# p").approved);
  EXPECT_EQ(s.host.ApprovePlan(ctx, "# p").feedback, "use the other file");
  const std::string& out = s.shown;
  EXPECT_NE(out.find("\n⚠ 沙箱升级请求 [write → write]\n资源: /w/out/file.txt\n理由: outside\n批准? [y]仅此一次  "
                     "[d]批准并授权目录 /w/out  [N]拒绝: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\n⚠ 工具调用审批 [bash]\n参数: {}\n批准? [y/N]（其他输入作为反馈拒绝并回给模型）> "),
            std::string::npos);
  EXPECT_NE(out.find("\n【计划审批】\n# p\n  1. 批准，按计划执行"), std::string::npos);
}

TEST(TaskHost, NoTerminalOrAutoApproveAnswersWithoutAsking) {
  qb::Context ctx = qb::Context::Background();
  Scripted yes({}, true);
  EXPECT_TRUE(yes.host.ApproveTool(ctx, "bash", "{}").approved);
  EXPECT_TRUE(yes.host.ApprovePlan(ctx, "# p").approved);
  EXPECT_TRUE(yes.host.ApproveEscalation(ctx, "bash", "x", "p", "r").approved);
  Scripted piped({"y"}, false, false);
  EXPECT_FALSE(piped.host.ApproveTool(ctx, "bash", "{}").approved);
  EXPECT_EQ(piped.host.AskUser(ctx, {kThree}).error().message(), "stdin is not interactive");
  EXPECT_EQ(yes.shown + piped.shown, "");

  // Questions still ask with auto-approval on; input that ends drops the answers.
  Scripted ask({"2"}, true);
  Question free{.id = "f", .question = "name?", .header = "", .options = {}, .multi_select = false};
  auto answers = ask.host.AskUser(ctx, {kThree, free});
  const std::string& out = ask.shown;
  ASSERT_FALSE(answers);
  EXPECT_EQ(answers.error().message(), "user input ended");
  EXPECT_NE(out.find("\n【Pick】\nwhich?\n  1. one — first\n  2. two\n  3. three\n序号或自定义文字 > "), std::string::npos)
      << out;
}

}  // namespace
}  // namespace harness::term
