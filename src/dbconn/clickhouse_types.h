// ClickHouse column types and their native-format decoding.
//
// ParseChType reads a type text as the server writes it ("Nullable(String)",
// "Array(Decimal(9, 2))", "Enum8('a' = 1)"); any type outside the supported set is an error
// that names it. ReadChColumn reads one column of a data block; WriteChColumn writes one
// for a block the client sends (the rows of INSERT … VALUES).
//
// Thread safety: free functions; ChType values are immutable once parsed.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dbconn/clickhouse_values.h"
#include "dbconn/net_stream.h"
#include "dbconn/value.h"

namespace quillo::dbconn {

struct ChType {
  enum class Kind {
    kInt8, kInt16, kInt32, kInt64, kUInt8, kUInt16, kUInt32, kUInt64, kFloat32, kFloat64,
    kString, kFixedString, kDate, kDateTime, kNullable, kNothing, kEnum8, kEnum16, kUuid, kDecimal, kArray,
  };
  Kind kind = Kind::kString;
  int width = 0;  // FixedString length; Decimal storage bytes (4, 8 or 16)
  int scale = 0;  // Decimal
  std::vector<std::pair<int, std::string>> enum_values;
  std::string zone;  // DateTime('zone'); empty: the server's
  std::shared_ptr<const ChType> inner;  // Nullable, Array
};

base::Result<std::shared_ptr<const ChType>> ParseChType(std::string_view text);

// Reads `rows` values of `type` from `in`, appending them to `out`, or reads past them when
// `out` is null.
base::Status ReadChColumn(NetStream& in, const ChType& type, std::uint64_t rows, std::vector<Value>* out);

// The native format's writers: a LEB128 length, a string behind its length, a fixed-size
// value in little-endian order.
void PutVarint(std::string& out, std::uint64_t v);
void PutString(std::string& out, std::string_view s);
template <typename T>
void PutFixed(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

// Appends `values` (one a row) to `out` in the native format of `type`. A null entry is the
// type's default (under a NULL of a Nullable column). `server_zone` reads DateTime text.
// Errors name the value that does not fit the type.
base::Status WriteChColumn(const ChType& type, const std::vector<const ChLiteral*>& values,
                           std::string_view server_zone, std::string& out);

// A decimal's text from its unscaled integer and scale ("-12.30" from -1230 and 2).
std::string DecimalText(__int128 unscaled, int scale);

}  // namespace quillo::dbconn
