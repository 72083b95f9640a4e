/*
 * Turns UTF-8 bytes into code points and back. Decoding takes the sequence length and the allowed
 * range of the second byte from the lead byte, then folds in six bits per continuation byte;
 * encoding picks the length from the size of the value. A caller walks a text by adding the
 * returned size to its position.
 */
#include "base/utf8.h"

#include <string>

namespace quillo::base {

DecodedRune DecodeRune(std::string_view s, std::size_t pos) {
  if (pos >= s.size()) return {kReplacementChar, 0};
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[pos + i]); };
  const std::size_t left = s.size() - pos;
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1};
  // Width one even when later bytes were already looked at, so the caller resumes at the very next
  // byte: E2 82 41 gives two replacements, then 'A'.
  const DecodedRune bad{kReplacementChar, 1};
  // Allowed range of the second byte narrows for E0, ED, F0 and F4 (overlong forms,
  // surrogates, values past U+10FFFF).
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 fall through to the last branch, since they could only start overlong forms of
  // values below 0x80.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  if (left < need) return bad;
  if (byte(1) < lo || byte(1) > hi) return bad;
  // E2 82 AC: r starts as 2, becomes 0x82 here and 0x20AC after the loop.
  r = (r << 6) | (byte(1) & 0x3F);
  for (std::size_t i = 2; i < need; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return bad;
    r = (r << 6) | (byte(i) & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace quillo::base
