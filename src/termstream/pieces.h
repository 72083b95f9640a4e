// Cutting terminal output into page events: pieces of at most kPieceBytes raw bytes
// ("term:%s:output", "exec:%s:output"), so no single event grows without bound. Pieces are
// cut at byte positions; the page joins them in order. They travel as bytes (StreamPiece)
// as far as the host, which encodes them only where its page takes text.
//
// Thread safety: stateless; the callback runs on the caller's thread, pieces in order.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/json.h"
#include "events/events.h"

namespace quillo::termstream {

inline constexpr std::size_t kPieceBytes = events::kStreamPieceBytes;

// Calls `fn` once per piece of `p`, in order; never for an empty `p`. Each piece is a view
// into `p`.
void EmitPieces(std::string_view p, const std::function<void(std::string_view piece)>& fn);

// The payload of one piece as it travels to the host: the bytes themselves (a JSON binary
// value, which no JSON text holds, so a host takes it apart: see framework::Application).
base::Json StreamPiece(std::string_view bytes);
// The bytes of a StreamPiece payload; empty for any other payload.
std::string_view StreamBytes(const base::Json& payload);

}  // namespace quillo::termstream
