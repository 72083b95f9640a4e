/*
 * Queues canned answers and checks that each file or folder dialog takes the next one in order.
 * Text starting with "!" comes back as an error, a list answers a multiple selection, and an
 * exhausted queue reads as a cancelled dialog.
 */
#include "framework/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace quillo::framework {
namespace {

using base::Json;

TEST(ScriptedDialogsTest, AnswersInOrderThenCancels) {
  ScriptedDialogs d;
  d.PushAll(Json::array({"/a", Json::array({"/b", "/c"}), "", "!no display", Json::array({"/d", "/e"})}));
  DialogOptions opts;
  opts.title = "Pick";
  EXPECT_EQ(d.OpenFile(opts).value(), "/a");
  EXPECT_EQ(d.OpenFiles(opts).value(), (std::vector<std::string>{"/b", "/c"}));
  EXPECT_EQ(d.SaveFile(opts).value(), "");
  auto failed = d.OpenFolder(opts);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no display");
  EXPECT_EQ(d.OpenFolder(opts).value(), "/d");  // the first of a list
  // The queue is empty: every dialog is cancelled.
  EXPECT_EQ(d.OpenFile(opts).value(), "");
  EXPECT_TRUE(d.OpenFiles(opts).value().empty());
  EXPECT_EQ(d.Kinds(), (std::vector<std::string>{"open-file", "open-files", "save-file", "open-folder", "open-folder",
                                                 "open-file", "open-files"}));
  // Five answers were queued but seven calls are logged: failed and cancelled dialogs count too.
  ASSERT_EQ(d.Asked().size(), 7u);
  EXPECT_EQ(d.Asked()[0].title, "Pick");
}

TEST(ScriptedDialogsTest, OneTextAnswersOpenSeveralAsOnePath) {
  ScriptedDialogs d;
  d.Push("/only");
  d.Push("");
  // An empty text means no paths at all, not a list holding one empty path.
  EXPECT_EQ(d.OpenFiles({}).value(), (std::vector<std::string>{"/only"}));
  EXPECT_TRUE(d.OpenFiles({}).value().empty());
}

}  // namespace
}  // namespace quillo::framework
