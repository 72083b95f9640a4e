/*
 * Converts cell values between Value and JSON. MarshalValue writes a Value as JSON; JsonToValue
 * goes back by the JSON type alone, and CastValue goes back guided by the column's type name.
 * CastValue looks for substrings in the lower-cased name, so the order of its tests decides the
 * outcome, and a JSON kind that a branch does not handle goes to JsonToValue. Integers too large
 * for a double travel as strings, and CastValue reads them back for integer columns. Text that
 * does not fit its column type is an error that quotes it.
 */
#include "dbconn/convert.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/format.h"

namespace quillo::dbconn {

namespace {

// 2^53: up to here a double holds each integer exactly. A JSON reader that uses doubles would turn
// 9007199254740993 into 9007199254740992.
constexpr std::int64_t kMaxExact = std::int64_t{1} << 53;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool Has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

std::string ShortestDouble(double d) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, d);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(d);
}

// A plain decimal number: optional sign, digits with an optional fraction, optional exponent.
bool DecimalText(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on both sides of the point count together, so "5." and ".5" pass while "." fails.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
    if (exp == 0) return false;
  }
  // Trailing text fails here, so "12abc" is no number.
  return i == s.size();
}

// "[-]H[HH]:MM[:SS[.fraction]]" with an optional zone ("Z", "±HH[:MM]"): MySQL's TIME spans
// ±838 hours, PostgreSQL's TIMETZ carries an offset.
bool TimeOfDayText(std::string_view s) {
  std::size_t i = 0;
  // Takes at most `max` digits and leaves a surplus one for the next check: in "12:345" the
  // minutes take 34, and the 5 left over makes the final end test fail.
  auto digits = [&](std::size_t min, std::size_t max) {
    std::size_t n = 0;
    while (i < s.size() && n < max && s[i] >= '0' && s[i] <= '9') ++i, ++n;
    return n >= min;
  };
  if (i < s.size() && s[i] == '-') ++i;
  // The bounds test must come before s[i++], which also steps over the colon. Digit counts are
  // checked, not ranges, so "25:61" passes.
  if (!digits(1, 3) || i >= s.size() || s[i++] != ':' || !digits(2, 2)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!digits(2, 2)) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      if (!digits(1, 9)) return false;
    }
  }
  if (i < s.size() && s[i] == 'Z') return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
    if (!digits(2, 2)) return false;
    // The colon in the offset is optional: "+02", "+0230" and "+02:30" all pass.
    if (i < s.size() && s[i] == ':') ++i;
    if (i < s.size() && !digits(2, 2)) return false;
  }
  return i == s.size();
}

base::Error CannotConvert(std::string_view text, std::string_view what) {
  return base::Error("cannot convert " + base::Quote(text) + " to " + std::string(what));
}

}  // namespace

bool IsTimeColumn(std::string_view column_type) {
  std::string t = Lower(column_type);
  return Has(t, "date") || Has(t, "time");  // "datetime" and "timestamp" among them
}

// Signed and unsigned integers stay apart, so a value above the int64 range does not wrap. Arrays
// and objects become their JSON text.
Value JsonToValue(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return Value();
    case base::Json::value_t::boolean:
      return Value(v.get<bool>());
    case base::Json::value_t::number_integer:
      return Value(v.get<std::int64_t>());
    case base::Json::value_t::number_unsigned:
      return Value(v.get<std::uint64_t>());
    case base::Json::value_t::number_float:
      return Value(v.get<double>());
    case base::Json::value_t::string:
      return Value(v.get<std::string>());
    default:
      return Value(v.dump());
  }
}

base::Json MarshalValue(const Value& v) {
  // std::visit needs an overload for each alternative, so a new alternative of Value has to be
  // handled here.
  struct Visitor {
    base::Json operator()(std::monostate) const { return nullptr; }
    base::Json operator()(std::int64_t i) const {
      // The limit itself, with either sign, is still sent as a number; one step beyond it becomes
      // a string.
      if (i > kMaxExact || i < -kMaxExact) return std::to_string(i);
      return i;
    }
    base::Json operator()(std::uint64_t u) const {
      if (u > static_cast<std::uint64_t>(kMaxExact)) return std::to_string(u);
      return u;
    }
    base::Json operator()(double d) const {
      // JSON has no notation for these, and a plain number would be dumped as null.
      if (!std::isfinite(d)) return std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf";
      return d;
    }
    base::Json operator()(bool b) const { return b; }
    base::Json operator()(const std::string& s) const { return s; }
    base::Json operator()(const Bytes& b) const { return b.data; }
    base::Json operator()(const Timestamp& t) const {
      if (t.zero) return nullptr;
      // A value without a zone names no instant: it shows as its engine's client prints it.
      if (t.floating) return WallText(t);
      return FormatRfc3339Nano(t);
    }
    base::Json operator()(const Formatted& f) const { return f.text; }
    base::Json operator()(const std::vector<Value>& list) const {
      // Built as an array explicitly, so an empty list gives [] and not null. Elements go through
      // MarshalValue again, so a large integer inside a list becomes a string too.
      base::Json out = base::Json::array();
      for (const auto& item : list) out.push_back(MarshalValue(item));
      return out;
    }
  };
  return std::visit(Visitor{}, v.v);
}

base::Result<Timestamp> ParseTimeString(std::string_view text) {
  std::string_view s = base::TrimSpace(text);
  Timestamp t;
  // RFC 3339 and the engines' printed forms: "T" or a blank, with or without a zone.
  if (ParseTimestamp(s, t)) return t;
  return base::Fail("cannot convert " + base::Quote(s) + " to a date/time");
}

base::Result<Value> CastValue(std::string_view column_type, const base::Json& value) {
  // Handled before the type is looked at, so null suits each column type and no branch below sees
  // it.
  if (value.is_null()) return Value();
  std::string t = Lower(column_type);
  // Matches "bigint" and "UInt64" alike. "interval" also contains "int" and has to be excluded; on
  // its own it reaches the last return.
  if (Has(t, "int") && !Has(t, "interval")) {
    if (value.is_boolean()) return Value(static_cast<std::int64_t>(value.get<bool>() ? 1 : 0));
    if (value.is_number_integer() || value.is_number_unsigned()) return JsonToValue(value);
    if (value.is_number_float()) {
      // Rounds toward zero: 2.9 gives 2 and -2.9 gives -2.
      double d = std::trunc(value.get<double>());
      // Casting a double outside the int64 range is undefined, so it is refused first. The upper
      // test is >= because 2^63 is exact as a double but one too large for int64; -2^63 still
      // fits, hence < below.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
        return base::Fail(CannotConvert(ShortestDouble(value.get<double>()), "an integer"));
      }
      return Value(static_cast<std::int64_t>(d));
    }
    if (value.is_string()) {
      const std::string& raw = value.get_ref<const std::string&>();
      std::string_view s = base::TrimSpace(raw);
      std::string_view digits = s;
      // from_chars does not accept a leading '+', so it is removed here.
      if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
      // Without this, "+-5" would lose its plus and be read as -5.
      bool signed_twice = s.size() != digits.size() && !digits.empty() && digits.front() == '-';
      std::int64_t n = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The pointer test demands that the whole text was read, so "12abc" fails although 12 was
      // parsed.
      if (!digits.empty() && !signed_twice && ec == std::errc() && p == digits.data() + digits.size()) return Value(n);
      // BIGINT UNSIGNED and UInt64 hold values beyond the signed range; the page sends them as text.
      std::uint64_t u = 0;
      // "18446744073709551615" overflows the signed attempt and succeeds here. An unsigned
      // from_chars takes no minus sign, so a number below the int64 range fails instead of
      // wrapping.
      auto [pu, ecu] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
      if (!digits.empty() && !signed_twice && ecu == std::errc() && pu == digits.data() + digits.size()) {
        return Value(u);
      }
      return base::Fail(CannotConvert(raw, "an integer"));
    }
    return JsonToValue(value);
  }
  bool exact = Has(t, "decimal") || Has(t, "numeric");
  if (exact || Has(t, "float") || Has(t, "double") || Has(t, "real")) {
    // Exact types stay text and do not pass through a double, so "1.10" keeps its last zero and a
    // long number its digits.
    if (exact) {
      if (value.is_number_integer() || value.is_number_unsigned()) return Value(Formatted{value.dump()});
      if (value.is_number_float()) return Value(Formatted{ShortestDouble(value.get<double>())});
      if (value.is_string()) {
        const std::string& raw = value.get_ref<const std::string&>();
        std::string_view s = base::TrimSpace(raw);
        if (!DecimalText(s)) return base::Fail(CannotConvert(raw, "a number"));
        return Value(Formatted{std::string(s)});
      }
      return JsonToValue(value);
    }
    if (value.is_number_integer()) return Value(static_cast<double>(value.get<std::int64_t>()));
    if (value.is_number_unsigned()) return Value(static_cast<double>(value.get<std::uint64_t>()));
    if (value.is_number_float()) return Value(value.get<double>());
    if (value.is_string()) {
      const std::string& raw = value.get_ref<const std::string&>();
      // Copied because strtod needs a terminating NUL, which a trimmed view does not guarantee.
      std::string s(base::TrimSpace(raw));
      char* end = nullptr;
      double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
      // The empty test comes first because `end` is still null then. strtod also reads "NaN" and
      // "+Inf", the spellings MarshalValue writes.
      if (s.empty() || end != s.c_str() + s.size()) return base::Fail(CannotConvert(raw, "a number"));
      return Value(d);
    }
    return JsonToValue(value);
  }
  if (Has(t, "bool")) {
    if (value.is_boolean()) return Value(value.get<bool>());
    // Nonzero numbers count as true, so 0.5 does as well.
    if (value.is_number()) return Value(value.get<double>() != 0);
    if (value.is_string()) {
      const std::string& raw = value.get_ref<const std::string&>();
      std::string s = Lower(base::TrimSpace(raw));
      // Case and surrounding blanks are already gone, so " Yes " is true; a word outside these two
      // lists, such as "on", is an error.
      if (s == "1" || s == "t" || s == "true" || s == "yes") return Value(true);
      if (s == "0" || s == "f" || s == "false" || s == "no") return Value(false);
      return base::Fail(CannotConvert(raw, "a boolean"));
    }
    return JsonToValue(value);
  }
  if (IsTimeColumn(t)) {
    // A time of day (TIME, TIMETZ) has no date: the server reads the text itself.
    bool time_of_day = !Has(t, "datetime") && !Has(t, "timestamp") && !Has(t, "date");
    // "time" is also part of "datetime" and "timestamp", so the flag rules those out. Such text
    // stays a string, trimmed, and gets no made-up date.
    if (value.is_string() && time_of_day) {
      const std::string& raw = value.get_ref<const std::string&>();
      std::string_view s = base::TrimSpace(raw);
      if (!TimeOfDayText(s)) return base::Fail(CannotConvert(raw, "a time"));
      return Value(std::string(s));
    }
    if (value.is_string()) {
      auto ts = ParseTimeString(value.get_ref<const std::string&>());
      if (!ts) return base::Fail(ts.error());
      return Value(*ts);
    }
    return JsonToValue(value);
  }
  // No known family matched, so the JSON type alone decides; a string stays as it is, untrimmed.
  return JsonToValue(value);
}

}  // namespace quillo::dbconn
