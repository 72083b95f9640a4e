// Cutting terminal output into page events: each piece of at most kPieceBytes raw bytes is
// handed on as standard base64 ("term:%s:output", "exec:%s:output"), so no single event
// grows without bound. Pieces are cut at byte positions; the page joins them in order.
//
// Thread safety: stateless; the callback runs on the caller's thread, pieces in order.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "events/events.h"

namespace quillo::termstream {

inline constexpr std::size_t kPieceBytes = events::kStreamPieceBytes;

// Calls `fn` once per piece of `p`, in order; never for an empty `p`.
void EmitBase64(std::string_view p, const std::function<void(std::string piece)>& fn);

}  // namespace quillo::termstream
