// Values as the SQL drivers hand them over and take them as arguments.
//
// A Value is a small tagged union: null, signed and unsigned integers, floating-point
// numbers, booleans, texts, byte strings, date-times, texts of types that have their own
// text form (exact decimals, identifiers, addresses) and lists (ClickHouse arrays).
// Plain value type; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quillo::dbconn {

// A point in time with the zone offset it is shown in. `zero` marks the zero date-time
// (MySQL's 0000-00-00), which the page sees as null. A `floating` value was written without
// a zone: a reading of the wall clock (`seconds` counts it as if it were UTC) that goes to a
// server exactly as written, whatever the machine's zone; `date_only` when it had no time.
struct Timestamp {
  std::int64_t seconds = 0;  // Unix seconds
  std::int32_t nanos = 0;
  std::int32_t offset_seconds = 0;
  bool zero = false;
  bool floating = false;
  bool date_only = false;
};

struct Bytes {
  std::string data;
};

// A value whose type supplies its own text form: numeric and decimal digits, UUIDs,
// addresses. Kept as text so no digit is lost on the way.
struct Formatted {
  std::string text;
};

struct Value {
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, double, bool, std::string, Bytes,
                               Timestamp, Formatted, std::vector<Value>>;
  Storage v;

  Value() = default;
  Value(std::monostate) {}
  Value(std::int64_t i) : v(i) {}
  Value(std::uint64_t u) : v(u) {}
  Value(double d) : v(d) {}
  Value(bool b) : v(b) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(Bytes b) : v(std::move(b)) {}
  Value(Timestamp t) : v(t) {}
  Value(Formatted f) : v(std::move(f)) {}
  Value(std::vector<Value> list) : v(std::move(list)) {}

  bool IsNull() const { return std::holds_alternative<std::monostate>(v); }
  template <typename T>
  const T* Get() const {
    return std::get_if<T>(&v);
  }
};

// The value as SQL literal text for drivers that send arguments as text: integers and
// floats in decimal, booleans as "true"/"false" (or "1"/"0" with `bool_as_digit`),
// date-times as "YYYY-MM-DD HH:MM:SS[.fraction]±HH:MM[:SS]" in their offset (UTC without
// the offset when `utc`), a floating one as its wall clock (see WallText).
// Null gives an empty text; callers test IsNull first.
std::string ValueText(const Value& v, bool bool_as_digit = false, bool utc = false);

// "YYYY-MM-DD HH:MM:SS[.fraction]" in the value's own offset ("YYYY-MM-DD" alone for a date),
// without the offset: how the engines' own clients print a value without a zone.
std::string WallText(const Timestamp& t);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z07:00" with the fraction cut after its last non-zero digit;
// an offset with seconds keeps them ("-07:52:58").
std::string FormatRfc3339Nano(const Timestamp& t);

// Reads "YYYY-MM-DD[( |T)HH:MM:SS[.fraction]][Z|±HH[:MM[:SS]]]". Without a zone the value is
// floating (shown as UTC). False on anything else.
bool ParseTimestamp(std::string_view text, Timestamp& out);

}  // namespace quillo::dbconn
