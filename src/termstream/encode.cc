#include "termstream/encode.h"

#include "base/ids.h"

namespace quillo::termstream {

void EmitBase64(std::string_view p, const std::function<void(std::string piece)>& fn) {
  while (!p.empty()) {
    std::string_view piece = p.substr(0, kPieceBytes);
    p.remove_prefix(piece.size());
    fn(base::Base64Encode(piece));
  }
}

}  // namespace quillo::termstream
