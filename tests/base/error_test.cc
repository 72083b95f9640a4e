/*
 * Checks how errors gain context while keeping a cause that can be recognised, and how a thrown
 * exception becomes an error result.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quillo::base {
namespace {

const Error kNotFound("not found");

TEST(ErrorTest, IsFindsSentinelThroughAnyDepth) {
  // The detail goes after the sentinel's text and each wrap goes before it, while Is follows the
  // chain of causes.
  Error e = Error::Wrap("open store", Error::Wrap("read file", Error::WithDetail(kNotFound, "conn:1")));
  EXPECT_EQ(e.message(), "open store: read file: not found: conn:1");
  EXPECT_TRUE(Is(e, kNotFound));
  EXPECT_FALSE(Is(e, Error("not found")));  // same text, other identity
  EXPECT_TRUE(Is(kNotFound, kNotFound));
  // A copy shares the sentinel's identity, so errors may be passed by value.
  Error copy = kNotFound;
  EXPECT_TRUE(Is(Error::Wrap("x", copy), kNotFound));
}

TEST(ErrorTest, WrappingKeepsGivenText) {
  Error e = Error::Wrapping("secret required: password", kNotFound);
  EXPECT_EQ(e.message(), "secret required: password");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "not found");
}

TEST(ErrorTest, GuardTurnsExceptionIntoError) {
  Result<int> r = Guard([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "internal error: boom");
  Result<int> ok = Guard([]() -> Result<int> { return 7; });
  EXPECT_EQ(*ok, 7);
}

}  // namespace
}  // namespace quillo::base
