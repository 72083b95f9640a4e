/*
 * Pins how a path is cleaned as text alone, through a table of inputs and results.
 */
#include "base/clean_path.h"

#include <gtest/gtest.h>

namespace quillo::base {
namespace {

TEST(CleanPathTest, RemovesWhatChangesNothing) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a///b/", "/a/b"},   {"./a/./b/.", "a/b"},
      {"/a/b/../c", "/a/c"}, {"/../..", "/"},    {"../a/..", ".."},      {"a/../..", ".."},
      {"a/..", "."},      {"../../x", "../../x"}, {"/home/u/../../etc", "/etc"}, {"..a/b..", "..a/b.."},
  };
  // In "a/../.." the first ".." cancels "a" and the second stays; at the root it is dropped.
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace quillo::base
