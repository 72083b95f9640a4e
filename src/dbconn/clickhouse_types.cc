#include "dbconn/clickhouse_types.h"

#include <charconv>
#include <cstring>

namespace quillo::dbconn {

namespace {

constexpr std::uint64_t kMaxRows = 1ULL << 32;  // far beyond any block the server sends
constexpr std::uint64_t kMaxString = 1ULL << 30;
constexpr int kMaxNesting = 16;

base::Error Unsupported(std::string_view text) {
  return base::Error("clickhouse: unsupported column type " + std::string(text));
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// "Name(args)" -> args; false when `text` is not of that form.
bool Args(std::string_view text, std::string_view name, std::string_view& args) {
  if (text.size() < name.size() + 2 || text.substr(0, name.size()) != name || text[name.size()] != '(' ||
      text.back() != ')')
    return false;
  args = text.substr(name.size() + 1, text.size() - name.size() - 2);
  return true;
}

bool Int(std::string_view s, int& out) {
  s = Trim(s);
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// 'name' = value, 'other' = value2, ...
bool EnumValues(std::string_view s, std::vector<std::pair<int, std::string>>& out) {
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == ',')) ++i;
    if (i >= s.size()) break;
    if (s[i] != '\'') return false;
    ++i;
    std::string name;
    while (i < s.size() && s[i] != '\'') {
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

base::Result<std::shared_ptr<const ChType>> Parse(std::string_view full, std::string_view text, int depth) {
  if (depth > kMaxNesting) return base::Fail(Unsupported(full));
  text = Trim(text);
  auto t = std::make_shared<ChType>();
  using K = ChType::Kind;
  static const std::pair<std::string_view, K> simple[] = {
      {"Int8", K::kInt8},       {"Int16", K::kInt16},     {"Int32", K::kInt32},   {"Int64", K::kInt64},
      {"UInt8", K::kUInt8},     {"UInt16", K::kUInt16},   {"UInt32", K::kUInt32}, {"UInt64", K::kUInt64},
      {"Float32", K::kFloat32}, {"Float64", K::kFloat64}, {"String", K::kString}, {"Date", K::kDate},
      {"DateTime", K::kDateTime}, {"Nothing", K::kNothing}, {"UUID", K::kUuid},
  };
  for (const auto& [name, kind] : simple) {
    if (text == name) {
      t->kind = kind;
      return std::shared_ptr<const ChType>(t);
    }
  }
  std::string_view args;
  if (Args(text, "DateTime", args)) {
    t->kind = K::kDateTime;  // the zone only changes how the server shows it
  } else if (Args(text, "FixedString", args)) {
    t->kind = K::kFixedString;
    if (!Int(args, t->width) || t->width <= 0) return base::Fail(Unsupported(full));
  } else if (Args(text, "Nullable", args) || Args(text, "Array", args)) {
    t->kind = text[0] == 'N' ? K::kNullable : K::kArray;
    auto inner = Parse(full, args, depth + 1);
    if (!inner) return inner;
    t->inner = *inner;
  } else if (Args(text, "Enum8", args) || Args(text, "Enum16", args)) {
    t->kind = text[4] == '8' ? K::kEnum8 : K::kEnum16;
    if (!EnumValues(args, t->enum_values)) return base::Fail(Unsupported(full));
  } else if (Args(text, "Decimal", args)) {
    auto comma = args.find(',');
    int precision = 0;
    if (comma == std::string_view::npos || !Int(args.substr(0, comma), precision) ||
        !Int(args.substr(comma + 1), t->scale) || precision < 1 || precision > 38 || t->scale < 0 ||
        t->scale > precision)
      return base::Fail(Unsupported(full));
    t->kind = K::kDecimal;
    t->width = precision <= 9 ? 4 : precision <= 18 ? 8 : 16;
  } else if (Args(text, "Decimal32", args) || Args(text, "Decimal64", args) || Args(text, "Decimal128", args)) {
    t->kind = K::kDecimal;
    t->width = text[8] == '3' ? 4 : text[8] == '6' ? 8 : 16;
    if (!Int(args, t->scale) || t->scale < 0) return base::Fail(Unsupported(full));
  } else {
    return base::Fail(Unsupported(full));
  }
  return std::shared_ptr<const ChType>(t);
}

template <typename T>
T Load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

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
      ts.seconds = static_cast<std::int64_t>(Load<std::uint16_t>(p)) * 86400;
      return Value(ts);
    }
    case K::kDateTime: {
      Timestamp ts;
      ts.seconds = Load<std::uint32_t>(p);
      return Value(ts);
    }
    case K::kEnum8:
    case K::kEnum16: {
      int v = t.kind == K::kEnum8 ? Load<std::int8_t>(p) : Load<std::int16_t>(p);
      for (const auto& [n, name] : t.enum_values) {
        if (n == v) return Value(name);
      }
      return Value(std::to_string(v));
    }
    case K::kUuid: {
      // Two little-endian halves, the high one first; the text is the whole number in hex.
      unsigned char b[16];
      for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(p[7 - i]);
      for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<unsigned char>(p[15 - i]);
      std::string h = Hex(b, 16);
      return Value(Formatted{h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" +
                             h.substr(16, 4) + "-" + h.substr(20)});
    }
    case K::kDecimal: {
      __int128 v = t.width == 4 ? Load<std::int32_t>(p) : t.width == 8 ? Load<std::int64_t>(p) : Load<__int128>(p);
      return Value(Formatted{DecimalText(v, t.scale)});
    }
    case K::kFixedString: return Value(std::string(p, static_cast<std::size_t>(t.width)));
    default: return Value();
  }
}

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

base::Status Read(NetStream& in, const ChType& t, std::uint64_t rows, std::vector<Value>* out) {
  if (rows > kMaxRows) return base::Fail("clickhouse: block too large");
  using K = ChType::Kind;
  if (int w = FixedWidth(t); w > 0) {
    std::size_t bytes = static_cast<std::size_t>(rows) * static_cast<std::size_t>(w);
    if (!out) return in.Skip(bytes);
    std::string buf(bytes, '\0');
    if (auto st = in.ReadExact(buf.data(), bytes); !st) return st;
    out->reserve(out->size() + rows);
    for (std::uint64_t i = 0; i < rows; ++i) out->push_back(Decode(t, buf.data() + i * w));
    return base::Ok();
  }
  if (t.kind == K::kString) {
    if (out) out->reserve(out->size() + rows);
    for (std::uint64_t i = 0; i < rows; ++i) {
      std::uint64_t n = 0;
      if (auto st = ReadVarint(in, n); !st) return st;
      if (n > kMaxString) return base::Fail("clickhouse: string too long");
      if (!out) {
        if (auto st = in.Skip(n); !st) return st;
        continue;
      }
      std::string s(n, '\0');
      if (auto st = in.ReadExact(s.data(), n); !st) return st;
      out->emplace_back(std::move(s));
    }
    return base::Ok();
  }
  if (t.kind == K::kNullable) {
    std::string nulls(rows, '\0');
    if (auto st = in.ReadExact(nulls.data(), rows); !st) return st;
    if (!out) return Read(in, *t.inner, rows, nullptr);
    std::vector<Value> inner;
    if (auto st = Read(in, *t.inner, rows, &inner); !st) return st;
    for (std::uint64_t i = 0; i < rows; ++i) out->push_back(nulls[i] ? Value() : std::move(inner[i]));
    return base::Ok();
  }
  if (t.kind == K::kArray) {
    std::vector<std::uint64_t> offsets(rows);
    if (rows > 0) {
      if (auto st = in.ReadExact(reinterpret_cast<char*>(offsets.data()), rows * 8); !st) return st;
    }
    std::uint64_t total = rows ? offsets.back() : 0;
    std::uint64_t prev = 0;
    for (auto o : offsets) {
      if (o < prev) return base::Fail("clickhouse: bad array offsets");
      prev = o;
    }
    if (!out) return Read(in, *t.inner, total, nullptr);
    std::vector<Value> items;
    if (auto st = Read(in, *t.inner, total, &items); !st) return st;
    std::uint64_t start = 0;
    for (auto end : offsets) {
      std::vector<Value> row(std::make_move_iterator(items.begin() + static_cast<long>(start)),
                             std::make_move_iterator(items.begin() + static_cast<long>(end)));
      out->emplace_back(std::move(row));
      start = end;
    }
    return base::Ok();
  }
  return base::Fail("clickhouse: cannot read column");
}

}  // namespace

std::string DecimalText(__int128 v, int scale) {
  bool neg = v < 0;
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  } while (u > 0);
  if (scale > 0) {
    if (static_cast<int>(digits.size()) <= scale) digits.insert(0, static_cast<std::size_t>(scale + 1) - digits.size(), '0');
    digits.insert(digits.size() - static_cast<std::size_t>(scale), ".");
  }
  return neg ? "-" + digits : digits;
}

base::Result<std::shared_ptr<const ChType>> ParseChType(std::string_view text) { return Parse(text, text, 0); }

base::Status ReadChColumn(NetStream& in, const ChType& type, std::uint64_t rows, std::vector<Value>* out) {
  return Read(in, type, rows, out);
}

}  // namespace quillo::dbconn
