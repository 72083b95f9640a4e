/*
 * Checks that EmitPieces cuts bytes into views of at most 5120 bytes that join back to the input,
 * and that StreamPiece and StreamBytes carry raw bytes through a binary JSON value and back.
 */
#include "termstream/pieces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillo::termstream {
namespace {

TEST(EmitPiecesTest, CutsIntoPiecesOfAtMost5120Bytes) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {5120, {5120}}, {5121, {5120, 1}}, {12000, {5120, 5120, 1760}},
  };
  for (const auto& c : cases) {
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + 3);
    std::vector<std::string> got;
    // The callback gets a view, so the bytes are copied into a string of their own before they are
    // kept.
    EmitPieces(data, [&](std::string_view piece) { got.emplace_back(piece); });
    ASSERT_EQ(got.size(), c.pieces.size()) << c.size;
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].size(), c.pieces[i]);
      joined += got[i];
    }
    EXPECT_EQ(joined, data) << c.size;
  }
}

TEST(StreamPieceTest, CarriesEveryByteAndNothingElseReadsAsOne) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  base::Json piece = StreamPiece(all);
  EXPECT_TRUE(piece.is_binary());
  EXPECT_EQ(StreamBytes(piece), all);
  // An empty piece and a value that is no piece both read as empty, so the result alone does not
  // tell them apart.
  EXPECT_TRUE(StreamBytes(StreamPiece("")).empty());
  // A text payload is not a piece, even one that reads as base64.
  EXPECT_TRUE(StreamBytes(base::Json("aGk=")).empty());
  EXPECT_TRUE(StreamBytes(nullptr).empty());
}

}  // namespace
}  // namespace quillo::termstream
