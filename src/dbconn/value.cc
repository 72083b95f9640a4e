/*
 * Converts driver values to text and reads date-time text back. ParseTimestamp subtracts the
 * written offset to get UTC seconds and keeps the offset beside them; WallText and
 * FormatRfc3339Nano add it back before splitting the sum into calendar fields, so a parsed clock
 * time prints as it was written. ValueText picks a form by the type a Value holds, relies on
 * WallText for date-times and calls itself for list elements. No state is kept between calls.
 */
#include "dbconn/value.h"

#include <cstdio>

#include "base/civil_date.h"

namespace quillo::dbconn {

namespace {

std::string Fraction(std::int32_t nanos) {
  // Past this test at least one digit is non-zero, so the trimming below stops before the point:
  // 120000000 becomes ".120000000", then ".12".
  if (nanos <= 0) return "";
  char buf[16];
  std::snprintf(buf, sizeof buf, ".%09d", nanos);
  std::string s(buf);
  while (s.back() == '0') s.pop_back();
  return s;
}

bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // The length test comes before any indexing, so callers may probe past the end of a short text
  // and just get false.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// "±HH:MM", with ":SS" when the offset has seconds (local mean time before zones existed).
std::string OffsetText(int off) {
  char buf[16];
  // The sign is split off first because division would otherwise leave a minus in each field:
  // -28378 gives 7, 52 and 58, written "-07:52:58".
  int a = off < 0 ? -off : off;
  if (a % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60, a % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", off < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return buf;
}

}  // namespace

std::string WallText(const Timestamp& t) {
  // A floating value already counts its wall clock as if it were UTC, so no offset may shift it.
  int off = t.floating ? 0 : t.offset_seconds;
  base::CivilTime c = base::CivilFromSeconds(t.seconds + off);
  char buf[64];
  if (t.date_only) {
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month, c.day);
    return buf;
  }
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  return buf + Fraction(t.nanos);
}

// Does not look at floating or date_only: a bare date would come out as midnight with "Z", so
// callers sort those out first.
std::string FormatRfc3339Nano(const Timestamp& t) {
  base::CivilTime c = base::CivilFromSeconds(t.seconds + t.offset_seconds);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, c.second);
  std::string out = buf + Fraction(t.nanos);
  if (t.offset_seconds == 0) return out + "Z";
  return out + OffsetText(t.offset_seconds);
}

bool ParseTimestamp(std::string_view s, Timestamp& out) {
  int y, mo, d, h = 0, mi = 0, sec = 0;
  // Digits on the first four characters and the size test must precede the fixed-position reads of
  // s[4] and s[7].
  if (!Digits(s, 0, 4, y) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return false;
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return false;
  std::size_t pos = 10;
  std::int32_t nanos = 0;
  bool has_zone = false;
  int offset = 0;
  if (pos < s.size()) {
    if (s[pos] != ' ' && s[pos] != 'T') return false;
    if (!Digits(s, pos + 1, 2, h) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, mi) ||
        pos + 6 >= s.size() || s[pos + 6] != ':' || !Digits(s, pos + 7, 2, sec))
      return false;
    if (h > 23 || mi > 59 || sec > 60) return false;
    pos += 9;
    if (pos < s.size() && s[pos] == '.') {
      ++pos;
      int n = 0;
      while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
        // Stopping at nine digits keeps nanos within 32 bits; longer fractions are still counted,
        // then refused below.
        if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
        ++n;
        ++pos;
      }
      if (n == 0 || n > 9) return false;
      // Scales a short fraction to nanoseconds: ".25" reads as 25 with n = 2, and seven more tens
      // make 250000000.
      for (int i = n; i < 9; ++i) nanos *= 10;
    }
    if (pos < s.size()) {
      if (s[pos] == 'Z' && pos + 1 == s.size()) {
        has_zone = true;
      } else if (s[pos] == '+' || s[pos] == '-') {
        int sign = s[pos] == '-' ? -1 : 1, oh = 0, om = 0, os = 0;
        ++pos;
        if (!Digits(s, pos, 2, oh)) return false;
        pos += 2;
        if (pos < s.size()) {
          // The colon before the minutes is optional, so "+0530" and "+05:30" both give 19800;
          // seconds need theirs.
          if (s[pos] == ':') ++pos;
          if (!Digits(s, pos, 2, om)) return false;
          pos += 2;
          if (pos < s.size()) {
            if (s[pos] != ':' || !Digits(s, pos + 1, 2, os) || pos + 3 != s.size()) return false;
          }
        }
        has_zone = true;
        offset = sign * (oh * 3600 + om * 60 + os);
      } else {
        return false;
      }
    }
  }
  std::int64_t wall = base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                      mi * 60 + sec;
  // Written only once the whole text is accepted, so a false return leaves the caller's value
  // untouched.
  out = Timestamp{};
  out.nanos = nanos;
  // "10:00:00+02:00" is stored as 08:00:00 UTC with offset 7200.
  out.seconds = wall - offset;
  out.offset_seconds = offset;
  out.floating = !has_zone;
  out.date_only = s.size() == 10;
  return true;
}

std::string ValueText(const Value& v, bool bool_as_digit, bool utc) {
  struct Visitor {
    bool digit, utc;
    std::string operator()(std::monostate) const { return ""; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const {
      char buf[40];
      // Seventeen significant digits let a double be read back exactly, at the price of 0.1
      // showing as 0.10000000000000001.
      std::snprintf(buf, sizeof buf, "%.17g", d);
      return buf;
    }
    std::string operator()(bool b) const { return digit ? (b ? "1" : "0") : (b ? "true" : "false"); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const Bytes& b) const { return b.data; }
    std::string operator()(const Timestamp& t) const {
      if (t.floating) return WallText(t);
      Timestamp shown = t;
      // Zeroing the offset on the copy makes WallText print the UTC clock; the instant in seconds
      // is unchanged.
      if (utc) shown.offset_seconds = 0;
      // The offset is always written, zero included: a text without one would be read in the
      // server's zone instead.
      return WallText(shown) + (utc ? "" : OffsetText(shown.offset_seconds));
    }
    std::string operator()(const Formatted& f) const { return f.text; }
    std::string operator()(const std::vector<Value>& list) const {
      std::string out = "[";
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ",";
        out += ValueText(list[i], digit, utc);
      }
      return out + "]";
    }
  };
  return std::visit(Visitor{bool_as_digit, utc}, v.v);
}

}  // namespace quillo::dbconn
