/*
 * Encodes each piece by itself; 2 * kPieceBytes + 1 bytes make three calls, the last carrying one
 * byte.
 */
#include "termstream/encode.h"

#include "events/events.h"

namespace quillo::termstream {

void EmitBase64(std::string_view p, const std::function<void(std::string piece)>& fn) {
  while (!p.empty()) {
    std::string_view piece = p.substr(0, kPieceBytes);
    p.remove_prefix(piece.size());
    fn(events::EncodeStreamPiece(piece));
  }
}

}  // namespace quillo::termstream
