/*
 * Fills strings from the kernel's random source, formats random bytes as UUID text, and converts
 * bytes to and from base64 or folds them into FNV-1a hashes. NewUuid takes its 16 bytes from
 * RandomBytes, so a failing random source ends the process there too instead of giving a weak
 * identifier. The base64 decoder is the one function here that reports an error to its caller. No
 * call leaves state behind for the next.
 */
#include "base/ids.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quillo::base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet. '=' also gives -1, so the decoder has to deal with padding before it asks
// here.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

template <typename Hash>
Hash Fnv1a(std::string_view data, Hash basis, Hash prime) {
  Hash h = basis;
  for (unsigned char c : data) {
    // XOR before the multiply is what makes this the 1a variant. The loop variable is unsigned so
    // that bytes from 0x80 up do not sign-extend into the high bits. Empty data returns the basis.
    h ^= c;
    h *= prime;
  }
  return h;
}

}  // namespace

std::string RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may hand over fewer bytes than asked for, so each round continues at `got`. With n
  // == 0 no call is made.
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // Without the OS random source no identifier or key is safe to hand out.
      std::abort();
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

std::string NewUuid() {
  std::string b = RandomBytes(16);
  // The mask clears the high half of the byte before the version goes in: 0xAB becomes 0x0B, then
  // 0x4B, which prints as "4b".
  b[6] = static_cast<char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    const auto byte = static_cast<unsigned char>(b[i]);
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0xF]);
  }
  return out;
}

std::string Base64Encode(std::string_view data) {
  // Written through a pointer into a buffer of the final size: terminal output passes here,
  // and a checked append per character cost more than the encoding.
  std::string out((data.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3, o += 4) {
    // Three bytes form 24 bits, read back as four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22,
    // 5, 46 and so "TWFu".
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = kAlphabet[(v >> 6) & 0x3F];
    o[3] = kAlphabet[v & 0x3F];
  }
  const std::size_t rest = data.size() - i;
  if (rest > 0) {
    // The absent bytes count as zero bits: "M" is 0x4D0000, giving indexes 19 and 16 and so
    // "TQ==".
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 0x3F];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    o[3] = '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  // Line breaks are skipped (MIME writers add them); `at` keeps each kept character's offset
  // so an error points into the caller's text.
  std::string chars;
  std::vector<std::size_t> at;
  chars.reserve(text.size());
  at.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') continue;
    chars.push_back(text[i]);
    at.push_back(i);
  }
  const auto bad = [](std::size_t offset) {
    return Fail("illegal base64 data at input byte " + std::to_string(offset));
  };
  // Unpadded input is refused, and the reported offset is the end of the text: "TQ" fails at byte
  // 2.
  if (chars.size() % 4 != 0) return bad(text.size());
  std::string out;
  out.reserve(chars.size() / 4 * 3);
  for (std::size_t q = 0; q < chars.size(); q += 4) {
    const bool last = q + 4 == chars.size();
    std::uint32_t v = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = chars[q + j];
      int d = 0;
      if (c == '=') {
        // Only the last quantum may end in "==" or "=".
        if (!last || j < 2 || (j == 2 && chars[q + 3] != '=')) return bad(at[q + j]);
        ++padding;
      } else if (padding > 0 || (d = Base64Value(c)) < 0) {
        return bad(at[q + j]);
      }
      // A '=' leaves d at 0, so v is still a full 24 bits and the bytes keep their places: "TQ=="
      // gives 0x4D0000, of which only the first byte is written below.
      v = v << 6 | static_cast<std::uint32_t>(d);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (padding < 2) out.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(v & 0xFF));
  }
  return out;
}

std::uint32_t Fnv1a32(std::string_view data) { return Fnv1a<std::uint32_t>(data, 0x811c9dc5u, 0x01000193u); }

std::uint64_t Fnv1a64(std::string_view data) {
  return Fnv1a<std::uint64_t>(data, 0xcbf29ce484222325ull, 0x100000001b3ull);
}

}  // namespace quillo::base
