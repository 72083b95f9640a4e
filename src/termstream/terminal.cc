/*
 * Defines the shared not-found error and the text for a terminal kind.
 */
#include "termstream/terminal.h"

namespace quillo::termstream {

const base::Error kTerminalNotFound("session not found");

std::string_view KindName(TerminalKind kind) { return kind == TerminalKind::kSsh ? "ssh" : "local"; }

}  // namespace quillo::termstream
