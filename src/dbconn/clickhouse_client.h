// Our ClickHouse native-protocol client (TCP or TLS), declaring client revision 54412.
//
// One ChClient is one server connection: Hello with the credentials, then queries one at a
// time. A query's answer is read packet by packet: data blocks (decoded by column type),
// progress, profile info, totals and extremes (read and dropped), an exception with its
// chain, end of stream. A context that ends while a query runs sends Cancel and reads the
// rest for a short grace. An unknown column type is an error naming it, and the
// connection is then broken (its stream cannot be read further); so is a connection that
// received an exception.
//
// Thread safety: one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "dbconn/net_stream.h"
#include "dbconn/value.h"

namespace quillo::dbconn {

struct ChOptions {
  std::string host;
  int port = 9000;
  std::string user;  // "default" when empty
  std::string password;
  std::string database;
  bool secure = false;
  bool skip_verify = false;
  std::chrono::seconds dial_timeout{10};
  std::chrono::seconds read_timeout{300};
};

struct ChBlock {
  std::vector<std::string> names;
  std::vector<std::string> types;
  std::vector<std::vector<Value>> columns;  // column-major; empty when decoding was skipped
  std::uint64_t rows = 0;
};

// Settings for one query. At our revision the server reads each value in its own binary type,
// so only unsigned integer settings are sent (readonly, max_* limits).
using ChSettings = std::vector<std::pair<std::string, std::uint64_t>>;

inline constexpr std::uint64_t kChClientRevision = 54412;

class ChClient {
 public:
  static base::Result<std::unique_ptr<ChClient>> Connect(const base::Context& ctx, const ChOptions& opts);

  // Sends a query (stage Complete, no compression) with its settings and the empty block that
  // ends the external tables.
  base::Status SendQuery(const base::Context& ctx, const std::string& sql, const ChSettings& settings = {});
  // Sends one data block of an INSERT: its columns' names, types and native-format values.
  base::Status SendData(const base::Context& ctx, const std::vector<std::string>& names,
                        const std::vector<std::string>& types, const std::vector<std::string>& columns,
                        std::uint64_t rows);
  // Sends the empty block that ends the data of an INSERT.
  base::Status SendEndOfData(const base::Context& ctx);

  enum class Event { kData, kEnd };
  // The next data block of the running query, or its end. With `skip` the block's values are
  // read past without being kept (only its size). Errors: the server's exception, the
  // context's error when it cancelled the query, or a protocol/network error (broken).
  base::Result<Event> Next(const base::Context& ctx, ChBlock& block, bool skip = false);

  base::Status Ping(const base::Context& ctx);
  bool broken() const { return broken_; }
  const std::string& server_timezone() const { return timezone_; }

 private:
  explicit ChClient(ChOptions opts) : opts_(std::move(opts)) {}
  base::Status Hello(const base::Context& ctx);
  base::Status ReadBlock(ChBlock& block, bool skip);
  base::Result<base::Error> ReadException();
  base::Status ReadString(std::string& out);
  base::Status ReadVarint(std::uint64_t& out);
  base::Status Write(const base::Context& ctx, const std::string& data);
  std::chrono::milliseconds ReadTimeout() const;

  ChOptions opts_;
  NetStream stream_;
  std::uint64_t revision_ = 0;  // the one both sides speak
  std::string timezone_;
  bool broken_ = false;
};

}  // namespace quillo::dbconn
