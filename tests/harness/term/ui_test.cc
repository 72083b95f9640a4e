#include "harness/term/ui.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace harness::term {
namespace {

// A renderer writing into memory.
struct Captured {
  Captured() : f(open_memstream(&buf, &len)), ui(false, f) {}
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
  EXPECT_EQ(c.Text(), "💭 已深度思考 0s，5 字\nA💭 已深度思考 0s，7 字\n\n");
}

}  // namespace
}  // namespace harness::term
