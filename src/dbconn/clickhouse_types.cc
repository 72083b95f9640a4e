/*
 * Turns ClickHouse column types and native-format column data into values and back. ParseChType
 * builds a tree of ChType nodes from the type's text; ReadChColumn walks that tree to decode a
 * column from the stream or step over it, and WriteChColumn walks it to encode literals for an
 * INSERT. Both walks handle a whole column at a time, since Nullable and Array keep their flags or
 * offsets for all rows ahead of the inner values. Read and Write must therefore agree on the
 * layout of each kind, and a new kind needs a place in both, in FixedWidth or Read's branches, and
 * in TypeName.
 */
#include "dbconn/clickhouse_types.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/civil_date.h"

namespace quillo::dbconn {

namespace {

constexpr std::uint64_t kMaxRows = 1ULL << 32;  // far beyond any block the server sends
constexpr std::uint64_t kMaxString = 1ULL << 30;
// The outermost type is at depth 0, so 16 wrappers around a simple type still parse and a 17th is
// refused. Read and Write recurse along the parsed tree, so this bounds their depth as well.
constexpr int kMaxNesting = 16;

base::Error UnsupportedType(std::string_view text) {
  return base::Error("clickhouse: unsupported column type " + std::string(text));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "Name(args)" -> args; false when `text` is not of that form.
bool Args(std::string_view text, std::string_view name, std::string_view& args) {
  // The length test comes first so that both parentheses can be looked up. Asking for "(" right
  // after the name keeps "DateTime" from matching "DateTime64(3)".
  if (text.size() < name.size() + 2 || text.substr(0, name.size()) != name || text[name.size()] != '(' ||
      text.back() != ')')
    return false;
  // "FixedString(16)" has 15 characters and a name of 11, so the arguments start at 12 and are 15
  // - 11 - 2 = 2 long: "16".
  args = text.substr(name.size() + 1, text.size() - name.size() - 2);
  return true;
}

bool Int(std::string_view s, int& out) {
  s = Trim(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text must be the number: "12x" fails, and so does empty text.
  return ec == std::errc() && p == s.data() + s.size();
}

// 'name' = value, 'other' = value2, ...
bool EnumValues(std::string_view s, std::vector<std::pair<int, std::string>>& out) {
  // The quoted name is consumed before the value is looked for, so names may hold commas and
  // equals signs: 'a,b' = 1, 'c' = -2 gives (1, "a,b") and (-2, "c").
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (s[i] != '\'') return false;
    ++i;
    std::string name;
    while (i < s.size() && s[i] != '\'') {
      // Takes the character after a backslash as it is, so an escaped quote does not end the name.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      name += s[i++];
    }
    if (i >= s.size()) return false;
    ++i;
    while (i < s.size() && s[i] == ' ') ++i;
    if (i >= s.size() || s[i] != '=') return false;
    ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ',') ++j;
    int v = 0;
    if (!Int(s.substr(i, j - i), v)) return false;
    out.emplace_back(v, std::move(name));
    i = j;
  }
  return true;
}

// `text` is the part being parsed, `full` the whole column type, passed down unchanged so that an
// error deep inside still names the type as the server sent it.
base::Result<std::shared_ptr<const ChType>> Parse(std::string_view full, std::string_view text, int depth) {
  if (depth > kMaxNesting) return base::Fail(UnsupportedType(full));
  text = Trim(text);
  auto t = std::make_shared<ChType>();
  using K = ChType::Kind;
  static const std::pair<std::string_view, K> simple[] = {
      {"Int8", K::kInt8},       {"Int16", K::kInt16},     {"Int32", K::kInt32},   {"Int64", K::kInt64},
      {"UInt8", K::kUInt8},     {"UInt16", K::kUInt16},   {"UInt32", K::kUInt32}, {"UInt64", K::kUInt64},
      {"Float32", K::kFloat32}, {"Float64", K::kFloat64}, {"String", K::kString}, {"Date", K::kDate},
      {"DateTime", K::kDateTime}, {"Nothing", K::kNothing}, {"UUID", K::kUuid},
  };
  // Simple names must match in full, so "DateTime" ends here while "DateTime('UTC')" goes on to
  // the forms with arguments.
  for (const auto& [name, kind] : simple) {
    if (text == name) {
      t->kind = kind;
      return std::shared_ptr<const ChType>(t);
    }
  }
  std::string_view args;
  if (Args(text, "DateTime", args)) {
    t->kind = K::kDateTime;  // the zone changes how the server shows it and reads text
    t->zone = std::string(Trim(args));
    // Drops the quotes: 'Europe/Paris' is kept as Europe/Paris, the form IsUtcZone compares. The
    // size test keeps a lone quote from counting as both ends.
    if (t->zone.size() >= 2 && t->zone.front() == '\'' && t->zone.back() == '\'') {
      t->zone = t->zone.substr(1, t->zone.size() - 2);
    }
  } else if (Args(text, "FixedString", args)) {
    t->kind = K::kFixedString;
    // A width of zero must not get through, because FixedWidth uses 0 to say that a kind has no
    // fixed size.
    if (!Int(args, t->width) || t->width <= 0) return base::Fail(UnsupportedType(full));
  } else if (Args(text, "Nullable", args) || Args(text, "Array", args)) {
    // Only these two names reach this line, so the first letter tells them apart.
    t->kind = text[0] == 'N' ? K::kNullable : K::kArray;
    auto inner = Parse(full, args, depth + 1);
    if (!inner) return inner;
    t->inner = *inner;
  } else if (Args(text, "Enum8", args) || Args(text, "Enum16", args)) {
    // The fifth character is '8' in Enum8 and '1' in Enum16.
    t->kind = text[4] == '8' ? K::kEnum8 : K::kEnum16;
    if (!EnumValues(args, t->enum_values)) return base::Fail(UnsupportedType(full));
  } else if (Args(text, "Decimal", args)) {
    auto comma = args.find(',');
    int precision = 0;
    // 38 digits are the most that fit a signed 128-bit integer whatever the digits are. The scale
    // may equal the precision, which leaves no digits before the point.
    if (comma == std::string_view::npos || !Int(args.substr(0, comma), precision) ||
        !Int(args.substr(comma + 1), t->scale) || precision < 1 || precision > 38 || t->scale < 0 ||
        t->scale > precision)
      return base::Fail(UnsupportedType(full));
    t->kind = K::kDecimal;
    // The smallest integer that holds the digits: Decimal(9, 2) takes 4 bytes, Decimal(10, 2)
    // takes 8 and Decimal(19, 2) takes 16.
    t->width = precision <= 9 ? 4 : precision <= 18 ? 8 : 16;
  } else if (Args(text, "Decimal32", args) || Args(text, "Decimal64", args) || Args(text, "Decimal128", args)) {
    t->kind = K::kDecimal;
    t->width = text[8] == '3' ? 4 : text[8] == '6' ? 8 : 16;
    if (!Int(args, t->scale) || t->scale < 0) return base::Fail(UnsupportedType(full));
  } else {
    return base::Fail(UnsupportedType(full));
  }
  return std::shared_ptr<const ChType>(t);
}

// Copies the bytes because values in a column buffer need not be aligned for T. The byte order is
// left as it is, so the host must be little-endian like the wire.
template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bytes one value takes on the wire, or 0 for String, Nullable and Array, which Read takes apart
// itself. A Nothing value still takes one byte.
int FixedWidth(const ChType& t) {
  using K = ChType::Kind;
  switch (t.kind) {
    case K::kInt8: case K::kUInt8: case K::kEnum8: case K::kNothing: return 1;
    case K::kInt16: case K::kUInt16: case K::kEnum16: case K::kDate: return 2;
    case K::kInt32: case K::kUInt32: case K::kFloat32: case K::kDateTime: return 4;
    case K::kInt64: case K::kUInt64: case K::kFloat64: return 8;
    case K::kUuid: return 16;
    case K::kFixedString: case K::kDecimal: return t.width;
    default: return 0;
  }
}

std::string Hex(const unsigned char* p, int n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Decodes one value of a fixed-width kind; `p` must have FixedWidth(t) bytes behind it. Signed
// kinds widen to int64 and unsigned ones to uint64, so a UInt64 above the int64 range keeps its
// value.
Value Decode(const ChType& t, const char* p) {
  using K = ChType::Kind;
  switch (t.kind) {
    case K::kInt8: return Value(static_cast<std::int64_t>(Load<std::int8_t>(p)));
    case K::kInt16: return Value(static_cast<std::int64_t>(Load<std::int16_t>(p)));
    case K::kInt32: return Value(static_cast<std::int64_t>(Load<std::int32_t>(p)));
    case K::kInt64: return Value(Load<std::int64_t>(p));
    case K::kUInt8: return Value(static_cast<std::uint64_t>(Load<std::uint8_t>(p)));
    case K::kUInt16: return Value(static_cast<std::uint64_t>(Load<std::uint16_t>(p)));
    case K::kUInt32: return Value(static_cast<std::uint64_t>(Load<std::uint32_t>(p)));
    case K::kUInt64: return Value(Load<std::uint64_t>(p));
    case K::kFloat32: return Value(static_cast<double>(Load<float>(p)));
    case K::kFloat64: return Value(Load<double>(p));
    case K::kNothing: return Value();
    case K::kDate: {
      Timestamp ts;
      // The wire holds days since 1970: day 2 becomes 172800 seconds, 1970-01-03.
      ts.seconds = static_cast<std::int64_t>(Load<std::uint16_t>(p)) * 86400;
      ts.floating = ts.date_only = true;  // a calendar day, not midnight of some zone
      return Value(ts);
    }
    case K::kDateTime: {
      Timestamp ts;
      // Already an instant in seconds since 1970, so the column's zone plays no part here.
      ts.seconds = Load<std::uint32_t>(p);
      return Value(ts);
    }
    case K::kEnum8:
    case K::kEnum16: {
      int v = t.kind == K::kEnum8 ? Load<std::int8_t>(p) : Load<std::int16_t>(p);
      for (const auto& [n, name] : t.enum_values) {
        if (n == v) return Value(name);
      }
      // A number without a name in the type is shown as its digits and is not an error.
      return Value(std::to_string(v));
    }
    case K::kUuid: {
      // Two little-endian halves, the high one first; the text is the whole number in hex.
      unsigned char b[16];
      // Reversing each half puts the bytes in the order of the text, so b[0] is p[7] and b[8] is
      // p[15]. Write does the same on the way out.
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(p[7 - i]);
      for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(p[15 - i]);
      std::string h = Hex(b, 16);
      return Value(Formatted{h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                             h.substr(16, 4) + "-" + h.substr(20)});
    }
    case K::kDecimal: {
      // The narrower widths are sign-extended to 128 bits, so one DecimalText serves all three.
      __int128 v = t.width == 4 ? Load<std::int32_t>(p) : t.width == 8 ? Load<std::int64_t>(p) : Load<__int128>(p);
      return Value(Formatted{DecimalText(v, t.scale)});
    }
    // Keeps the full width: zero bytes that pad a shorter text stay in the value.
    case K::kFixedString: return Value(std::string(p, static_cast<std::size_t>(t.width)));
    default: return Value();
  }
}

// The same encoding as ChClient::ReadVarint, read straight from the stream for the string lengths
// inside a column.
base::Status ReadVarint(NetStream& in, std::uint64_t& out) {
  out = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    auto b = in.ReadByte();
    if (!b) return base::Fail(b.error());
    out |= static_cast<std::uint64_t>(*b & 0x7f) << shift;
    if (!(*b & 0x80)) return base::Ok();
  }
  return base::Fail("clickhouse: varint too long");
}

// Reads `rows` values of type `t` and appends them to `out`, or reads past them when `out` is
// null. Nullable and Array call it again for their inner type. After an error the stream stands
// somewhere inside the column and `out` may hold part of it, so neither can be used further.
base::Status Read(NetStream& in, const ChType& t, std::uint64_t rows, std::vector<Value>* out) {
  if (rows > kMaxRows) return base::Fail("clickhouse: block too large");
  using K = ChType::Kind;
  if (int w = FixedWidth(t); w > 0) {
    // Where size_t is narrow, the byte count must not wrap to a small read.
    if (rows > SIZE_MAX / static_cast<std::size_t>(w)) return base::Fail("clickhouse: too many rows");
    std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
    // A fixed width gives the column's size in advance, so skipping needs no look at the values.
    if (!out) return in.Skip(bytes);
    std::string buf;
    if (auto st = in.ReadAppend(buf, bytes); !st) return st;
    for (std::uint64_t i = 0; i < rows; ++i) out->push_back(Decode(t, buf.data() + i * w));
    return base::Ok();
  }
  if (t.kind == K::kString) {
    for (std::uint64_t i = 0; i < rows; ++i) {
      std::uint64_t n = 0;
      if (auto st = ReadVarint(in, n); !st) return st;
      if (n > kMaxString) return base::Fail("clickhouse: string too long");
      // Strings have no total length, so each length has to be read even when the text is dropped.
      if (!out) {
        if (auto st = in.Skip(n); !st) return st;
        continue;
      }
      std::string s;
      if (auto st = in.ReadAppend(s, n); !st) return st;
      out->emplace_back(std::move(s));
    }
    return base::Ok();
  }
  if (t.kind == K::kNullable) {
    // One flag byte per row comes first, then a value for every row, NULL ones included. For UInt8
    // the rows 1, NULL, 3 arrive as 00 01 00 and then 01, a placeholder, 03; the placeholder is
    // read and dropped.
    std::string nulls;
    if (auto st = in.ReadAppend(nulls, rows); !st) return st;
    if (!out) return Read(in, *t.inner, rows, nullptr);
    std::vector<Value> inner;
    if (auto st = Read(in, *t.inner, rows, &inner); !st) return st;
    for (std::uint64_t i = 0; i < rows; ++i) out->push_back(nulls[i] ? Value() : std::move(inner[i]));
    return base::Ok();
  }
  if (t.kind == K::kArray) {
    if (rows > SIZE_MAX / 8) return base::Fail("clickhouse: too many rows");
    std::string raw;
    if (auto st = in.ReadAppend(raw, static_cast<std::size_t>(rows) * 8); !st) return st;
    // Each offset is the end of its row's items, counted from the start of the column, so the last
    // one is the number of items in all rows together.
    std::vector<std::uint64_t> offsets(rows);
    if (rows > 0) std::memcpy(offsets.data(), raw.data(), raw.size());
    std::uint64_t total = rows ? offsets.back() : 0;
    std::uint64_t prev = 0;
    for (auto o : offsets) {
      // Offsets that never fall, with the last one as the total, keep each row's range inside
      // `items` in the loop below.
      if (o < prev) return base::Fail("clickhouse: bad array offsets");
      prev = o;
    }
    // The item count comes from the wire, and the nested call holds it to kMaxRows before it
    // reads.
    if (!out) return Read(in, *t.inner, total, nullptr);
    std::vector<Value> items;
    if (auto st = Read(in, *t.inner, total, &items); !st) return st;
    std::uint64_t start = 0;
    for (auto end : offsets) {
      // Offsets 2, 2, 5 cut the items into [0, 2), an empty row and [2, 5).
      std::vector<Value> row(std::make_move_iterator(items.begin() + static_cast<long>(start)),
                             std::make_move_iterator(items.begin() + static_cast<long>(end)));
      out->emplace_back(std::move(row));
      start = end;
    }
    return base::Ok();
  }
  return base::Fail("clickhouse: cannot read column");
}


// Writing: the client's side of a data block.

base::Error DoesNotFit(const ChLiteral& v, std::string_view type) {
  // Strings are shown in quotes, so a message tells '5' from the number 5; the content of an array
  // is left out.
  std::string shown = v.kind == ChLiteral::Kind::kString ? "'" + v.text + "'"
                      : v.kind == ChLiteral::Kind::kArray ? "an array"
                      : v.kind == ChLiteral::Kind::kNull  ? "NULL"
                                                          : v.text;
  // Keeps a long value from filling the message.
  if (shown.size() > 60) shown = shown.substr(0, 60) + "…";
  return base::Error("clickhouse: value " + shown + " does not fit " + std::string(type));
}

// The bare name for messages, without arguments. Where those matter, as with the width of
// FixedString, the caller adds them itself.
std::string_view TypeName(ChType::Kind k) {
  using K = ChType::Kind;
  switch (k) {
    case K::kInt8: return "Int8";
    case K::kInt16: return "Int16";
    case K::kInt32: return "Int32";
    case K::kInt64: return "Int64";
    case K::kUInt8: return "UInt8";
    case K::kUInt16: return "UInt16";
    case K::kUInt32: return "UInt32";
    case K::kUInt64: return "UInt64";
    case K::kFloat32: return "Float32";
    case K::kFloat64: return "Float64";
    case K::kString: return "String";
    case K::kFixedString: return "FixedString";
    case K::kDate: return "Date";
    case K::kDateTime: return "DateTime";
    case K::kNullable: return "Nullable";
    case K::kNothing: return "Nothing";
    case K::kEnum8: return "Enum8";
    case K::kEnum16: return "Enum16";
    case K::kUuid: return "UUID";
    case K::kDecimal: return "Decimal";
    case K::kArray: return "Array";
  }
  return "";
}

// A whole number within [lo, hi] from a number literal ("+5", "-12"; no fraction).
bool WholeNumber(const ChLiteral& v, __int128 lo, __int128 hi, __int128& out) {
  // A quoted number is refused: '5' does not go into an integer column.
  if (v.kind != ChLiteral::Kind::kNumber) return false;
  std::string_view t = v.text;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  // The length is checked before the digits are added up, so the sum below cannot overflow.
  // Leading zeros count towards the 38.
  if (t.empty() || t.size() > 38) return false;  // 38 digits always fit 128 bits
  __int128 n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = neg ? -n : n;
  // `out` is set even when the number is out of range, so it means something only after true.
  return out >= lo && out <= hi;
}

// "YYYY-MM-DD", optionally followed by " hh:mm:ss" (a fraction of a second is dropped, as
// the column keeps whole seconds): seconds since 1970 read as UTC.
std::optional<std::int64_t> CivilSeconds(std::string_view t, bool with_time) {
  // A length over 20 means that at least one digit follows the point: "2024-01-02 03:04:05.678" is
  // cut to its first 19 characters.
  if (with_time && t.size() > 20 && t[19] == '.' &&
      t.find_first_not_of("0123456789", 20) == std::string_view::npos) {
    t = t.substr(0, 19);
  }
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    if (at + n > t.size()) return false;
    auto [p, ec] = std::from_chars(t.data() + at, t.data() + at + n, out);
    return ec == std::errc() && p == t.data() + at + n;
  };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  // The length test stands ahead of the look-ups at 4 and 7, so a short text gives no result and
  // is not read past its end.
  if (!num(0, 4, y) || t.size() < 10 || t[4] != '-' || !num(5, 2, mo) || t[7] != '-' || !num(8, 2, d)) return std::nullopt;
  // Checks the day against its own month and year, so 2023-02-29 is refused and 2024-02-29 is
  // accepted.
  if (mo < 1 || mo > 12 || d < 1 || d > static_cast<int>(base::DaysInMonth(y, static_cast<unsigned>(mo)))) {
    return std::nullopt;
  }
  if (t.size() > 10) {
    if (!with_time || t.size() != 19 || (t[10] != ' ' && t[10] != 'T') || !num(11, 2, h) || t[13] != ':' ||
        !num(14, 2, mi) || t[16] != ':' || !num(17, 2, sec) || h > 23 || mi > 59 || sec > 59) {
      return std::nullopt;
    }
  }
  // "1970-01-02 00:00:10" gives 1 * 86400 + 10 = 86410. Days before 1970 give negative numbers,
  // which Write refuses.
  return base::DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec;
}

// Compares names exactly. A name not on the list counts as another zone, even if its clock agrees
// with UTC.
bool IsUtcZone(std::string_view z) {
  for (std::string_view u : {"UTC", "Etc/UTC", "GMT", "Etc/GMT", "UCT", "Etc/UCT", "Universal", "Etc/Universal", "Zulu",
                             "Etc/Zulu"}) {
    if (z == u) return true;
  }
  return false;
}

base::Status Write(const ChType& t, const std::vector<const ChLiteral*>& values, std::string_view zone,
                   std::string& out) {
  using K = ChType::Kind;
  using L = ChLiteral::Kind;
  // Runs `write_one` for each row. A null pointer and a NULL literal differ: the pointer marks a
  // row that Nullable has already flagged and asks for a placeholder, while the literal here means
  // NULL was given to a column that cannot hold it.
  auto each = [&](auto&& write_one) -> base::Status {
    for (const ChLiteral* v : values) {
      if (v != nullptr && v->kind == L::kNull && t.kind != K::kNullable) {
        return base::Fail("clickhouse: NULL for a column of type " + std::string(TypeName(t.kind)) +
                          " (only Nullable columns take NULL)");
      }
      if (auto st = write_one(v); !st) return st;
    }
    return base::Ok();
  };
  // `sample` only carries the integer type to write. The bounds are checked in 128 bits, wide
  // enough for both Int64 and UInt64, so the cast that follows loses nothing: 300 for UInt8 fails
  // against 255. A placeholder is written as 0.
  auto integer = [&](auto sample, __int128 lo, __int128 hi) {
    return each([&, lo, hi](const ChLiteral* v) -> base::Status {
      __int128 n = 0;
      if (v != nullptr && !WholeNumber(*v, lo, hi, n)) return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
      PutFixed(out, static_cast<decltype(sample)>(n));
      return base::Ok();
    });
  };
  switch (t.kind) {
    case K::kInt8: return integer(std::int8_t{}, INT8_MIN, INT8_MAX);
    case K::kInt16: return integer(std::int16_t{}, INT16_MIN, INT16_MAX);
    case K::kInt32: return integer(std::int32_t{}, INT32_MIN, INT32_MAX);
    case K::kInt64: return integer(std::int64_t{}, INT64_MIN, INT64_MAX);
    case K::kUInt8: return integer(std::uint8_t{}, 0, UINT8_MAX);
    case K::kUInt16: return integer(std::uint16_t{}, 0, UINT16_MAX);
    case K::kUInt32: return integer(std::uint32_t{}, 0, UINT32_MAX);
    case K::kUInt64: return integer(std::uint64_t{}, 0, static_cast<__int128>(UINT64_MAX));
    case K::kFloat32:
    case K::kFloat64:
      return each([&](const ChLiteral* v) -> base::Status {
        double d = 0;
        if (v != nullptr) {
          if (v->kind != L::kNumber) return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
          char* end = nullptr;
          d = std::strtod(v->text.c_str(), &end);
          // strtod stops at the first character it cannot use, so ending short of the text's end
          // means the literal is not a plain number.
          if (end != v->text.c_str() + v->text.size()) return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
        }
        if (t.kind == K::kFloat32) {
          PutFixed(out, static_cast<float>(d));
        } else {
          PutFixed(out, d);
        }
        return base::Ok();
      });
    case K::kString:
      return each([&](const ChLiteral* v) -> base::Status {
        if (v != nullptr && v->kind == L::kArray) return base::Fail(DoesNotFit(*v, "String"));
        // A number is stored as it was written, so 007 stays "007". A placeholder becomes an empty
        // string, a single zero length byte.
        std::string_view text = v == nullptr ? std::string_view() : std::string_view(v->text);
        PutVarint(out, text.size());
        out += text;
        return base::Ok();
      });
    case K::kFixedString:
      return each([&](const ChLiteral* v) -> base::Status {
        std::string text = v == nullptr ? "" : v->text;
        // Longer text is refused, not cut; shorter text is filled up with zero bytes, so 'ab' in
        // FixedString(4) is written as 61 62 00 00.
        if (v != nullptr && (v->kind == L::kArray || text.size() > static_cast<std::size_t>(t.width))) {
          return base::Fail(DoesNotFit(*v, "FixedString(" + std::to_string(t.width) + ")"));
        }
        text.resize(static_cast<std::size_t>(t.width), '\0');
        out += text;
        return base::Ok();
      });
    case K::kDate:
    case K::kDateTime: {
      bool date = t.kind == K::kDate;
      // The column's own zone comes first; the zone passed in stands for a DateTime that names
      // none.
      std::string_view z = t.zone.empty() ? zone : std::string_view(t.zone);
      return each([&](const ChLiteral* v) -> base::Status {
        __int128 n = 0;
        if (v != nullptr && v->kind == L::kString) {
          // CivilSeconds reads the text as UTC, so in another zone the stored instant would be off
          // by that zone's offset. A Date is a calendar day and needs no zone.
          if (!date && !IsUtcZone(z)) {
            return base::Fail("clickhouse: DateTime text is read here in UTC only, and this column's zone is " +
                              std::string(z) + ": write the value as seconds since 1970 or use INSERT ... SELECT");
          }
          std::optional<std::int64_t> secs = CivilSeconds(v->text, !date);
          if (!secs) return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
          // For a Date the seconds are a whole number of days: '1970-01-03' is 172800 / 86400 = 2.
          n = date ? *secs / 86400 : *secs;
          // '1969-12-31' comes out as -1 and is refused here, as are days past 65535 and seconds
          // past the 32-bit range.
          if (n < 0 || n > (date ? UINT16_MAX : UINT32_MAX)) return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
        } else if (v != nullptr && !WholeNumber(*v, 0, date ? UINT16_MAX : UINT32_MAX, n)) {
          return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
        }
        if (date) {
          PutFixed(out, static_cast<std::uint16_t>(n));
        } else {
          PutFixed(out, static_cast<std::uint32_t>(n));
        }
        return base::Ok();
      });
    }
    case K::kEnum8:
    case K::kEnum16:
      return each([&](const ChLiteral* v) -> base::Status {
        // The placeholder is the first listed value, because 0 need not be a value of the enum.
        int n = t.enum_values.empty() ? 0 : t.enum_values.front().first;
        if (v != nullptr) {
          bool found = false;
          for (const auto& [value, name] : t.enum_values) {
            __int128 w = 0;
            // Text is compared with names and a number with values; with both bounds at `value`,
            // WholeNumber accepts that one number only.
            if ((v->kind == L::kString && v->text == name) ||
                (v->kind == L::kNumber && WholeNumber(*v, value, value, w))) {
              n = value;
              found = true;
              break;
            }
          }
          if (!found) return base::Fail(DoesNotFit(*v, TypeName(t.kind)));
        }
        if (t.kind == K::kEnum8) {
          PutFixed(out, static_cast<std::int8_t>(n));
        } else {
          PutFixed(out, static_cast<std::int16_t>(n));
        }
        return base::Ok();
      });
    case K::kUuid:
      return each([&](const ChLiteral* v) -> base::Status {
        unsigned char b[16] = {0};
        if (v != nullptr) {
          std::string hex;
          for (char c : v->text) {
            if (c != '-') hex += c;
          }
          // 36 characters with 32 left after dropping dashes means exactly four dashes.
          if (v->kind != L::kString || hex.size() != 32 || v->text.size() != 36) return base::Fail(DoesNotFit(*v, "UUID"));
          for (int i = 0; i < 16; ++i) {
            unsigned byte = 0;
            // Two hex digits make one byte, in the order of the text; the halves are reversed
            // afterwards.
            auto [p, ec] = std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, byte, 16);
            if (ec != std::errc() || p != hex.data() + 2 * i + 2) return base::Fail(DoesNotFit(*v, "UUID"));
            b[i] = static_cast<unsigned char>(byte);
          }
        }
        // Two little-endian halves, the high one first (as ReadChColumn reads them).
        for (int i = 0; i < 8; ++i) out += static_cast<char>(b[7 - i]);
        for (int i = 0; i < 8; ++i) out += static_cast<char>(b[15 - i]);
        return base::Ok();
      });
    case K::kDecimal:
      return each([&](const ChLiteral* v) -> base::Status {
        __int128 n = 0;
        if (v != nullptr) {
          // The unscaled integer: the digits with the point moved `scale` places right.
          std::string text = v->kind == L::kNumber ? v->text : "";
          std::size_t dot = text.find('.');
          std::string frac = dot == std::string::npos ? "" : text.substr(dot + 1);
          std::string whole = text.substr(0, dot);
          while (!frac.empty() && frac.back() == '0') frac.pop_back();
          // Trailing zeros of the fraction are gone by now, so 1.500 fits a scale of 1.
          const auto scale = static_cast<std::size_t>(t.scale);
          // The last case is the largest signed 128-bit number, all bits set but the sign.
          const __int128 limit = t.width == 4 ? INT32_MAX : t.width == 8 ? INT64_MAX : ~(static_cast<__int128>(1) << 127);
          // Digits beyond the scale are refused and not rounded: 1.25 does not fit a scale of 1.
          bool ok = v->kind == L::kNumber && frac.size() <= scale &&
                    frac.find_first_not_of("0123456789") == std::string::npos;
          if (ok) {
            // With a scale of 2, 12.5 becomes "12" + "5" + "0" = 1250. The sign stays at the front
            // of `whole`, where WholeNumber expects it.
            ChLiteral unscaled{L::kNumber, whole + frac + std::string(scale - frac.size(), '0'), {}};
            ok = WholeNumber(unscaled, -limit, limit, n);
          }
          if (!ok) return base::Fail(DoesNotFit(*v, "Decimal with " + std::to_string(t.scale) + " places"));
        }
        if (t.width == 4) {
          PutFixed(out, static_cast<std::int32_t>(n));
        } else if (t.width == 8) {
          PutFixed(out, static_cast<std::int64_t>(n));
        } else {
          PutFixed(out, n);
        }
        return base::Ok();
      });
    case K::kNothing:
      return each([&](const ChLiteral*) -> base::Status {
        // Keeps the one byte per row that FixedWidth gives for this kind.
        out += '\0';
        return base::Ok();
      });
    case K::kNullable: {
      // The flags of all rows go out before any value. NULL rows are then passed on as null
      // pointers, so the inner column still gets one value per row, as Read expects.
      std::vector<const ChLiteral*> inner;
      for (const ChLiteral* v : values) {
        bool null = v == nullptr || v->kind == L::kNull;
        out += static_cast<char>(null ? 1 : 0);
        inner.push_back(null ? nullptr : v);
      }
      return Write(*t.inner, inner, zone, out);
    }
    case K::kArray: {
      // Writes the running end offset of each row, then all items as one inner column: [1, 2], [],
      // [3] gives the offsets 2, 2, 3 and then 1, 2, 3. `items` points into the caller's literals,
      // so they must stay in place until the inner Write is done.
      std::vector<const ChLiteral*> items;
      std::uint64_t offset = 0;
      auto st = each([&](const ChLiteral* v) -> base::Status {
        if (v != nullptr) {
          if (v->kind != L::kArray) return base::Fail(DoesNotFit(*v, "Array"));
          for (const ChLiteral& item : v->items) items.push_back(&item);
          offset += v->items.size();
        }
        PutFixed(out, offset);
        return base::Ok();
      });
      if (!st) return st;
      return Write(*t.inner, items, zone, out);
    }
  }
  return base::Fail("clickhouse: cannot write column");
}
}  // namespace

// Writes the unscaled integer with the point `scale` digits from the right and keeps trailing
// zeros: 1250 with scale 2 is "12.50".
std::string DecimalText(__int128 v, int scale) {
  bool neg = v < 0;
  // The lowest 128-bit number has no positive counterpart, so it is moved up by one before the
  // sign changes, and the one is added back unsigned.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  // Runs at least once, so zero gives "0" and not an empty text.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u > 0);
  if (scale > 0) {
    // Pads so that a digit stands before the point: -5 with scale 2 goes from "5" to "005" and
    // then "-0.05".
    if (static_cast<int>(digits.size()) <= scale) digits.insert(0, static_cast<std::size_t>(scale + 1) - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  }
  return neg ? "-" + digits : digits;
}

// Passes the text twice, as the whole type for messages and as the part to parse.
base::Result<std::shared_ptr<const ChType>> ParseChType(std::string_view text) { return Parse(text, text, 0); }

// `out` may be null to step over the column; otherwise values are added after what it already
// holds.
base::Status ReadChColumn(NetStream& in, const ChType& type, std::uint64_t rows, std::vector<Value>* out) {
  return Read(in, type, rows, out);
}

// The reverse of ReadVarint: 300 is written as AC 02, and zero still takes one byte.
void PutVarint(std::string& out, std::uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// The length counts bytes, not characters.
void PutString(std::string& out, std::string_view s) {
  PutVarint(out, s.size());
  out += s;
}

// Appends one encoded column to `out`, ready for ChClient::SendData. After an error `out` may end
// in half a column, so it must not be sent.
base::Status WriteChColumn(const ChType& type, const std::vector<const ChLiteral*>& values,
                           std::string_view server_zone, std::string& out) {
  return Write(type, values, server_zone, out);
}

}  // namespace quillo::dbconn
