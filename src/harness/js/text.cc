/*
 * Decodes UTF-8 one code point at a time to trim white space and to map case, using ICU for the
 * case tables.
 */
#include "harness/js/text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace harness::js {

using quillo::base::AppendRune;
using quillo::base::DecodeRune;

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    auto d = DecodeRune(s, start);
    if (!IsSpaceRune(d.rune)) break;
    start += d.size;
  }
  // UTF-8 is decoded forwards, so `end` remembers where the last non-space code point stopped. For
  // " a b " start is 1 and end becomes 4; for blank text end stays at start and the result is
  // empty.
  std::size_t end = start;
  for (std::size_t i = start; i < s.size();) {
    auto d = DecodeRune(s, i);
    i += d.size;
    if (!IsSpaceRune(d.rune)) end = i;
  }
  return s.substr(start, end - start);
}

namespace {

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    // Simple case mapping keeps ASCII within ASCII, so one byte is enough here.
    if (d.rune < 0x80) {
      out += static_cast<char>(map(d.rune));
    } else {
      AppendRune(out, map(d.rune));
    }
    i += d.size;
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r))); });
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r))); });
}

}  // namespace harness::js
