// UTF-8 decoding with Go's rules: a byte that does not start a valid, shortest-form,
// non-surrogate sequence decodes as U+FFFD of width one, so every invalid byte is replaced
// on its own.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillo::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  std::size_t size;  // bytes consumed; 0 only at the end of the text
};

// Decodes the code point that starts at s[pos]; {kReplacementChar, 1} for an invalid byte.
DecodedRune DecodeRune(std::string_view s, std::size_t pos);

// Appends the UTF-8 form of `r` (a valid scalar value) to `out`.
void AppendRune(std::string& out, char32_t r);

}  // namespace quillo::base
