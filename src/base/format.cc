/*
 * Turns values into message text and holds small ASCII helpers for hex digits, trimming and case
 * folding. Quoting decodes its input rune by rune and copies or escapes each one, with a binary
 * search over a table of printable ranges deciding between the two. Durations are built from right
 * to left: the unit goes in first, then the fraction, then the whole numbers are put in front. No
 * function keeps state between calls.
 */
#include "base/format.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "base/utf8.h"

namespace quillo::base {
namespace {

struct RuneRange {
  char32_t lo, hi;
};

// The binary search needs these ranges in ascending order and without overlap; both ends of a
// range are included.
constexpr RuneRange kPrintable[] = {
#include "base/printable_ranges.inc"
};

}  // namespace

bool IsPrintRune(char32_t r) {
  // Finds the first range starting after `r`, so the one before it is the sole candidate. When `r`
  // lies below the first range there is none, and the begin() check keeps prev() from stepping off
  // the table.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const RuneRange& range) { return v < range.lo; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->hi;
}

namespace {

// Emits exactly `digits` digits, highest first and zero-padded: 0x7F with 2 digits gives "7f",
// 0xAD with 4 gives "00ad".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

// Writes the fraction v / 10^prec as ".ddd" without trailing zeros (nothing when it is
// zero) in front of `tail`, and returns v / 10^prec.
std::uint64_t PrependFraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool printed = false;
  // Digits come off the low end, and zeros are dropped until the first nonzero one. For v =
  // 1500000000 and prec = 9, eight zeros vanish, 5 is kept, `tail` "s" becomes ".5s" and 1 is
  // returned.
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    printed = printed || digit != 0;
    if (printed) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (printed) tail.insert(0, "." + digits);
  return v;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    // A replacement character that is really in the text takes three bytes in UTF-8; size 1
    // therefore marks an undecodable byte, shown by its raw value.
    if (r == kReplacementChar && d.size == 1) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintRune(r)) {
      // Copies the original bytes, so printable text needs no re-encoding.
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            AppendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            AppendHex(out, r, 4);
          } else {
            out += "\\U";
            AppendHex(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(' ');
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // Unsigned so the most negative value still has a magnitude.
  std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  if (u == 0) return "0s";
  std::string out;
  if (u < 1'000'000'000) {
    // Below a second: the largest unit that keeps an integer part, fraction as needed.
    int prec;
    if (u < 1'000) {
      prec = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      out = "\u00b5s";
    } else {
      prec = 6;
      out = "ms";
    }
    // The unit chosen above matches `prec`: 1000001 ns uses "ms" with 6 places and becomes
    // "1.000001ms".
    u = PrependFraction(out, u, prec);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    u = PrependFraction(out, u, 9);
    // Each larger unit appears once the value reaches it, and smaller ones then stay even at zero.
    // 120 s gives "2m0s"; 3723 s gives "3s", then 62 minutes as "2m", then "1h", so "1h2m3s".
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, std::to_string(u % 60) + "m");
      u /= 60;
      if (u > 0) out.insert(0, std::to_string(u) + "h");
    }
  }
  if (n < 0) out.insert(0, "-");
  return out;
}

std::string ExitStatusText(int code) { return "exit status " + std::to_string(code); }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const auto first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(kSpace);
  // The result is a view into the caller's text and lives no longer than that text does.
  return s.substr(first, last - first + 1);
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folding by hand touches just A to Z, so UTF-8 bytes above 0x7F must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace quillo::base
