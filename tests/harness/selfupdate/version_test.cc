/*
 * Checks how version strings are split and ordered, pre-releases included.
 */
#include <gtest/gtest.h>

#include "harness/selfupdate/listing.h"

namespace harness::selfupdate {
namespace {

TEST(VersionTest, ReleasesThenPreReleasesDecide) {
  // Missing parts count as 0, so "1.2" equals "1.2.0". Among pre-release parts, numbers compare as
  // numbers and sort below words, and a longer list beats its own prefix.
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.3", 1},
      {"1.2", "1.2.0", 0},
      {"1.0.0", "1.0.0-rc.1", 1},
      {"1.0.0-rc.2", "1.0.0-rc.1", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},
      {"1.0.0-2", "1.0.0-beta", -1},
      {"1.0.0-beta", "1.0.0-alpha", 1},
      {"1.0.0-rc.10", "1.0.0-rc.9", 1},
      {"v2.0.0", "1.0.0", -1},  // a leading "v" reads as 0
      {"1.x.0", "1.0.0", 0},
      {"1.0", "1.0", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, while 0 stays 0.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(VersionTest, SplitsAtTheFirstDash) {
  // The second dash stays inside its part, giving "1-x".
  auto [numbers, ids] = SplitVersion("1.2.3-rc.1-x");
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(ids, (std::vector<std::string>{"rc", "1-x"}));
  EXPECT_TRUE(SplitVersion("4").second.empty());
}

}  // namespace
}  // namespace harness::selfupdate
