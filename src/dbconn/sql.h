// The SQL access layer every SQL kind goes through: one driver per kind behind `Conn`.
//
// A Conn is one connection to a server. It is used by one thread at a time (the pool hands
// it to one caller); its Rows must be read to the end or destroyed before the next call.
// Every call takes a Context: a statement still running when the context is done is
// cancelled on the server and the context's error is returned. A Conn that reports
// Broken() is discarded by the pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbconn/value.h"

namespace quillo::dbconn {

struct Column {
  std::string name;
  std::string type;  // the type name the driver reports
};

class Rows {
 public:
  virtual ~Rows() = default;
  virtual const std::vector<Column>& Columns() const = 0;
  // Reads the next row into `row` (one value a column); with `row` null the row is only
  // skipped, which saves the conversion. False at the end; an error the server reports at the
  // end of the rows comes back as the error.
  virtual base::Result<bool> Next(std::vector<Value>* row) = 0;
};

class Conn {
 public:
  virtual ~Conn() = default;
  // One statement with arguments bound to the dialect's placeholders; rows streamed.
  virtual base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                                    const std::vector<Value>& args) = 0;
  // One statement; the rows it changed (0 when the server cannot tell).
  virtual base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                          const std::vector<Value>& args) = 0;
  virtual base::Status Ping(const base::Context& ctx) = 0;
  // One statement the engine itself refuses to let write: ClickHouse marks the query read-only,
  // SQLite refuses a statement that is not read-only; the others are put in a read-only state
  // by the caller instead.
  virtual base::Result<std::unique_ptr<Rows>> QueryReadOnly(const base::Context&, std::string_view) {
    return base::Fail("this engine has no read-only query");
  }
  // Rows the last Exec matched, where the server counts them apart from the rows it changed
  // (MySQL reports an UPDATE that writes the same value as 0 changed rows).
  virtual std::optional<std::int64_t> MatchedRows() const { return std::nullopt; }
  // True once an error left the connection in an unknown state.
  virtual bool Broken() const = 0;
};

}  // namespace quillo::dbconn
