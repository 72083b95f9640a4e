// The text of INSERT ... VALUES: where the rows begin, the rows' literals, and their
// encoding into a data block of a fixed set of column types.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dbconn/clickhouse_types.h"
#include "dbconn/clickhouse_values.h"

using namespace quillo::dbconn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto at = InlineValuesStart(text); at && *at > text.size()) __builtin_trap();
  auto rows = ParseValuesRows(text);
  if (!rows) return 0;
  static const char* kTypes[] = {
      "UInt8", "Int16", "UInt64", "Int64", "Float32", "String", "FixedString(3)", "Date", "DateTime('UTC')",
      "Enum8('a' = 1, 'b' = -2)", "UUID", "Decimal(9, 2)", "Decimal(38, 10)", "Nullable(String)",
      "Array(Nullable(Int32))", "Array(Array(String))", "Nullable(Nothing)",
  };
  for (const char* name : kTypes) {
    auto type = ParseChType(name);
    if (!type) __builtin_trap();
    for (std::size_t c = 0; c < 4; ++c) {
      std::vector<const ChLiteral*> values;
      for (const ChRow& row : *rows) {
        if (c < row.size()) values.push_back(&row[c]);
      }
      std::string out;
      (void)WriteChColumn(**type, values, "UTC", out);
    }
  }
  return 0;
}
