/*
 * Turns literal text into a double, writes a double as text, and narrows doubles to 64-bit
 * integers. ReadNumber checks the grammar itself while Digits copies the accepted characters,
 * without underscores, into a clean string; strtod converts that string only after the whole input
 * has matched, so its looser grammar never decides what is valid. Writing takes the shortest
 * digits from to_chars and places the decimal point or exponent by hand. The one thing kept
 * between calls is the C locale object.
 */
#include "harness/js/number.h"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>

namespace harness::js {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only a is lowered, so b must already be in lower case.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != b[i]) return false;
  return true;
}

// Digits of one class from `i`, single underscores allowed between two of them (and, in
// hexadecimal, right after the prefix: `lead_ok`). Appends the digits to `out`.
std::size_t Digits(std::string_view s, std::size_t i, bool hex, bool lead_ok, std::string& out) {
  auto ok = [&](char c) { return hex ? IsHexDigit(c) : IsDigit(c); };
  bool prev_digit = lead_ok;
  while (i < s.size()) {
    if (ok(s[i])) {
      out += s[i++];
      prev_digit = true;
    } else if (s[i] == '_' && prev_digit && i + 1 < s.size() && ok(s[i + 1])) {
      // The underscore is dropped because strtod would stop at it. 1_000 becomes 1000; in 1__0 the
      // first underscore has no digit after it, so scanning stops there and ReadNumber refuses the
      // text.
      ++i;
      prev_digit = false;
    } else {
      break;
    }
  }
  return i;
}

// strtod in the C locale, whatever locale the program set.
double StrtodC(const std::string& text, bool& out_of_range) {
  // Created once, on first use, and kept for the life of the process.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  errno = 0;
  char* end = nullptr;
  double d = strtod_l(text.c_str(), &end, c_locale);
  // ERANGE can also be set for values too small to represent. Those keep strtod's result, and only
  // overflow counts as out of range.
  out_of_range = errno == ERANGE && std::isinf(d);
  return d;
}

}  // namespace

std::optional<double> ReadNumber(std::string_view s) {
  std::size_t i = 0;
  std::string clean;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string_view rest = s.substr(i);
  if (EqualFold(rest, "inf") || EqualFold(rest, "infinity")) {
    return clean == "-" ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(rest, "nan")) return std::numeric_limits<double>::quiet_NaN();
  bool hex = rest.size() >= 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X');
  std::size_t digits_before = 0, digits_after = 0;
  if (hex) {
    clean += "0x";
    i += 2;
    // Counting starts after the 0x prefix, so the prefix's own 0 does not pass for a digit.
    std::size_t start = clean.size();
    i = Digits(s, i, true, true, clean);
    digits_before = clean.size() - start;
    if (i < s.size() && s[i] == '.') {
      clean += '.';
      std::size_t f = clean.size();
      i = Digits(s, i + 1, true, false, clean);
      digits_after = clean.size() - f;
    }
    if (digits_before + digits_after == 0) return std::nullopt;
    if (i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return std::nullopt;
  } else {
    std::size_t start = clean.size();
    i = Digits(s, i, false, false, clean);
    digits_before = clean.size() - start;
    if (i < s.size() && s[i] == '.') {
      clean += '.';
      std::size_t f = clean.size();
      i = Digits(s, i + 1, false, false, clean);
      digits_after = clean.size() - f;
    }
    if (digits_before + digits_after == 0) return std::nullopt;
  }
  if (i < s.size() && (hex ? (s[i] == 'p' || s[i] == 'P') : (s[i] == 'e' || s[i] == 'E'))) {
    clean += hex ? 'p' : 'e';
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) clean += s[i++];
    std::size_t e = clean.size();
    i = Digits(s, i, false, false, clean);
    // Digits must follow the exponent mark; strtod alone would read 1e+ as 1 and ignore the rest.
    if (clean.size() == e) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  bool out_of_range = false;
  double d = StrtodC(clean, out_of_range);
  if (out_of_range) return std::nullopt;
  return d;
}

void AppendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Below 1e15 the cast to long long is exact. Negative zero also comes through here and prints as
  // 0.
  if (d == std::trunc(d) && std::fabs(d) < 1e15) {
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(d));
    out.append(buf, r.ptr);
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde[+-]x".
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  if (negative) out += '-';
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // 0.05 has the digit 5 and exponent -2, so one zero goes between the point and the digits.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  std::size_t int_len = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
    return;
  }
  // 12.5 has digits 125 and exponent 1, so int_len is 2 and the pieces are 12, the point and 5.
  out.append(digits, 0, int_len);
  out += '.';
  out.append(digits, int_len);
}

std::string FormatNumber(double d) {
  std::string out;
  AppendNumber(out, d);
  return out;
}

std::int64_t TruncInt64(double d) {
  if (std::isnan(d)) return 0;
  // 2^63 is exactly representable; anything at or past it saturates.
  if (d >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  // This cast is undefined for NaN and for values out of range, so the tests above must come
  // first.
  return static_cast<std::int64_t>(d);
}

bool IsInt64(double d) {
  // The upper bound is strict because 2^63 itself does not fit, while -2^63 does.
  return std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0;
}

}  // namespace harness::js
