/*
 * Lowers just the first letter of strerror's text, and only when it is A to Z.
 */
#include "base/errno_text.h"

#include <cstring>

namespace quillo::base {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace quillo::base
