/*
 * Cuts output into views taken off the front, and wraps or unwraps one piece as a JSON binary
 * value.
 */
#include "termstream/pieces.h"

namespace quillo::termstream {

void EmitPieces(std::string_view p, const std::function<void(std::string_view piece)>& fn) {
  while (!p.empty()) {
    std::string_view piece = p.substr(0, kPieceBytes);
    p.remove_prefix(piece.size());
    fn(piece);
  }
}

base::Json StreamPiece(std::string_view bytes) {
  return base::Json::binary(base::Json::binary_t::container_type(bytes.begin(), bytes.end()));
}

std::string_view StreamBytes(const base::Json& payload) {
  if (!payload.is_binary()) return {};
  const auto& b = payload.get_binary();
  // The view points into `payload`, so it must not outlive it.
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace quillo::termstream
