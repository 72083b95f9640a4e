#include "harness/term/ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace harness::term {
namespace {

// A renderer writing into memory.
struct Captured {
  explicit Captured(bool tty = false) : f(open_memstream(&buf, &len)), ui(tty, f) {}
  ~Captured() {
    std::fclose(f);
    std::free(buf);
  }
  std::string Text() {
    std::fflush(f);
    return std::string(buf, len);
  }
  char* buf = nullptr;
  std::size_t len = 0;
  std::FILE* f;
  StdoutUI ui;
};

TEST(StdoutUI, TrailingLineFeedsWaitForMoreText) {
  Captured c;
  c.ui.Content("word\n\n");
  c.ui.Content("second\n");
  c.ui.OnEvent("done", "");
  EXPECT_EQ(c.Text(), "word\n\nsecond\n");
}

TEST(StdoutUI, EventsGetLabelsAndCloseTheAnswer) {
  Captured c;
  c.ui.Content("thinking aloud\n");
  c.ui.OnEvent("tool", "bash ls");
  c.ui.OnEvent("result", "ok");
  c.ui.OnEvent("plan", "true");
  c.ui.OnEvent("goal", "created: x");
  c.ui.OnEvent("phase", "ralph round 1/2");
  c.ui.OnEvent("todos", "[]");
  c.ui.PrintEvent("notice", "settled");
  EXPECT_EQ(c.Text(),
            "thinking aloud\n[tool] bash ls\n[->]   ok\n[goal] created: x\n[flow] ralph round 1/2\n[todo] []\n[info] "
            "settled\n");
}

TEST(StdoutUI, ReasoningSummariesCountEveryPhase) {
  Captured c;
  c.ui.Reasoning("思考");
  c.ui.Reasoning("abc");
  c.ui.Content("A");
  c.ui.Reasoning("de");
  c.ui.OnEvent("done", "");
  EXPECT_EQ(c.Text(), "💭 已深度思考 0s，5 字\nA\n💭 已深度思考 0s，7 字\n");
}

TEST(StdoutUI, ReasoningNeverSharesALineWithAnOpenAnswer) {
  // On a terminal the status line erases the line it is on: it must not be the answer's.
  Captured tty(true);
  tty.ui.Content("half an answer");
  tty.ui.Reasoning("more");
  tty.ui.Content("rest\n\n");
  tty.ui.Reasoning("x");
  tty.ui.OnEvent("done", "");
  const std::string status = "\r\33[2K\33[2m💭 思考中… 0s · ";
  EXPECT_EQ(tty.Text(), "half an answer\n" + status + "4 字\33[0m\r\33[2K\33[2m💭 已深度思考 0s，4 字\33[0m\nrest\n" + status +
                            "5 字\33[0m\r\33[2K\33[2m💭 已深度思考 0s，5 字\33[0m\n");
  // Held-back line feeds already end the line: one line feed, not a blank line more.
  Captured plain;
  plain.ui.Content("para\n\n");
  plain.ui.Reasoning("y");
  plain.ui.Content("next");
  plain.ui.OnEvent("done", "");
  EXPECT_EQ(plain.Text(), "para\n💭 已深度思考 0s，1 字\nnext\n");
}

}  // namespace
}  // namespace harness::term
