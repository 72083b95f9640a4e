// The rows of `INSERT … VALUES (…), (…)` for our ClickHouse client. The native protocol
// leaves them to the client: the query goes to the server up to the VALUES keyword, the
// server answers with the table's sample block (names and types), and the client sends the
// rows as a data block in those types. This reads the literals of ClickHouse's Values
// format (NULL, numbers, quoted strings, [arrays]); an expression is an error that points
// to INSERT … SELECT.
//
// Thread safety: free functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quillo::dbconn {

struct ChLiteral {
  enum class Kind { kNull, kNumber, kString, kArray };
  Kind kind = Kind::kNull;
  std::string text;              // a number as written; a string unescaped
  std::vector<ChLiteral> items;  // an array's elements
};

using ChRow = std::vector<ChLiteral>;

// For an INSERT whose data follows the VALUES keyword: the offset just past that keyword.
// Any other statement (INSERT … SELECT, … FORMAT, not an INSERT) gives nullopt.
std::optional<std::size_t> InlineValuesStart(std::string_view sql);

// The rows written after VALUES: tuples separated by optional commas, a closing ";" allowed.
base::Result<std::vector<ChRow>> ParseValuesRows(std::string_view data);

}  // namespace quillo::dbconn
