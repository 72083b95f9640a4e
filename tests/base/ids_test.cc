/*
 * Checks the identifier, random byte, Base64 and FNV-1a helpers. Random output cannot be compared
 * with fixed text, so those tests look at shape, length and difference between calls. The
 * deterministic helpers are held to known vectors, and Base64 is also decoded back to its input,
 * with malformed text expected to fail at an exact byte offset.
 */
#include "base/ids.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace quillo::base {
namespace {

TEST(UuidTest, VersionFourShapeAndUnique) {
  // The fixed 4 is the version digit. The class [89ab] holds the hex digits whose top two bits are
  // 10, which is the variant.
  const std::regex shape("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewUuid();
    ASSERT_TRUE(std::regex_match(id, shape)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomBytesTest, LengthAndVariety) {
  EXPECT_EQ(RandomBytes(0), "");
  const std::string a = RandomBytes(64), b = RandomBytes(64);
  EXPECT_EQ(a.size(), 64u);
  // Two independent 64-byte draws match with probability 2^-512, so this does not fail by chance.
  EXPECT_NE(a, b);
  EXPECT_EQ(RandomBytes(100000).size(), 100000u);
}

TEST(Base64Test, Rfc4648Vectors) {
  // The last row covers the two symbols past the alphanumerics and a zero byte: ff fe 00 splits
  // into the values 63, 63, 56, 0, giving //4A, and 3e 3f gives Pj8 plus one pad.
  struct Case {
    std::string plain, encoded;
  } cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // 256 is 85 * 3 + 1, so this round trip also ends in a padded group.
  EXPECT_EQ(*Base64Decode(Base64Encode(all)), all);
  EXPECT_EQ(*Base64Decode("Zm9v\r\nYmFy\n"), "foobar");  // line breaks are skipped
}

TEST(Base64Test, RefusesBadInput) {
  struct Case {
    const char* text;
    std::string want;
  } cases[] = {
      {"Zg", "illegal base64 data at input byte 2"},
      {"Zg=", "illegal base64 data at input byte 3"},
      {"Zm9*", "illegal base64 data at input byte 3"},
      {"Z===", "illegal base64 data at input byte 1"},
      {"Zm=v", "illegal base64 data at input byte 2"},
      {"Zg==Zg==", "illegal base64 data at input byte 2"},
      {"Zm9v YmFy", "illegal base64 data at input byte 9"},
      {"Zm9-", "illegal base64 data at input byte 3"},  // URL alphabet is not this one
      {"====", "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    auto r = Base64Decode(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.want) << c.text;
  }
}

TEST(FnvTest, KnownVectors) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
  EXPECT_EQ(Fnv1a32("quillo/internal/app.SettingsAPI.Get"), 0x0dc2b56au);
  EXPECT_EQ(Fnv1a32("\xff\x80"), Fnv1a32("\xff\x80"));
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ull);
}

}  // namespace
}  // namespace quillo::base
