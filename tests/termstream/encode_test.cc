/*
 * Checks that EmitBase64 cuts a byte string into pieces of at most 5120 raw bytes and hands each
 * to the callback as base64 text that decodes by itself. The tests also pin the alphabet, the
 * padding and the encoded length.
 */
#include "termstream/encode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/ids.h"

namespace quillo::termstream {
namespace {

TEST(EmitBase64Test, CutsIntoPiecesOfAtMost5120Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {5120, {5120}}, {5121, {5120, 1}}, {12000, {5120, 5120, 1760}},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    // As 7 is odd, the pattern passes through all 256 byte values before it repeats.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::vector<std::string> got;
    EmitBase64(data, [&](std::string piece) { got.push_back(std::move(piece)); });
    ASSERT_EQ(got.size(), c.pieces.size()) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto raw = base::Base64Decode(got[i]);
      ASSERT_TRUE(raw.has_value());
      EXPECT_EQ(raw->size(), c.pieces[i]);
      joined += *raw;
    }
    EXPECT_EQ(joined, data) << c.size;
  }
}

TEST(EmitBase64Test, StandardAlphabetWithPadding) {
  std::vector<std::string> got;
  EmitBase64("\xfb\xff", [&](std::string piece) { got.push_back(std::move(piece)); });
  ASSERT_EQ(got.size(), 1u);
  // The bits regroup as 111110 111111 111100, that is 62, 63 and 60: "+", "/" and "8".
  EXPECT_EQ(got[0], "+/8=");
  got.clear();
  EmitBase64(std::string(5120, 'x'), [&](std::string piece) { got.push_back(std::move(piece)); });
  ASSERT_EQ(got.size(), 1u);
  // 5120 bytes make 1706 full groups of three and one padded group: 1707 * 4 = 6828.
  EXPECT_EQ(got[0].size(), 6828u);
}

}  // namespace
}  // namespace quillo::termstream
