// What a ClickHouse server sends after a query: data blocks of every column type, progress,
// profile info, exceptions, end of stream. The server's hello is fixed so the input is the
// answer to the query.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbconn/clickhouse_client.h"
#include "dbconn/clickhouse_types.h"
#include "loopback_peer.h"

using namespace quillo;

namespace {

std::string ServerHello() {
  std::string h;
  dbconn::PutVarint(h, 0);  // Hello
  dbconn::PutString(h, "ClickHouse");
  dbconn::PutVarint(h, 18);
  dbconn::PutVarint(h, 16);
  dbconn::PutVarint(h, dbconn::kChClientRevision);
  dbconn::PutString(h, "UTC");
  dbconn::PutString(h, "fuzz");
  dbconn::PutVarint(h, 1);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::LoopbackPeer peer;
  static const std::string hello = ServerHello();
  peer.Serve(hello + std::string(reinterpret_cast<const char*>(data), size));
  base::Context ctx = base::Context::Background();
  {
    dbconn::ChOptions opts{.host = "127.0.0.1", .port = peer.port()};
    opts.read_timeout = std::chrono::seconds(10);
    auto c = dbconn::ChClient::Connect(ctx, opts);
    if (c && (*c)->SendQuery(ctx, "SELECT 1")) {
      for (int i = 0; i < 64; ++i) {
        dbconn::ChBlock block;
        auto ev = (*c)->Next(ctx, block, i % 2 == 1);
        if (!ev || *ev == dbconn::ChClient::Event::kEnd) break;
        if (i % 2 == 0 && block.columns.size() != block.names.size()) __builtin_trap();
        for (const auto& col : block.columns) {
          if (col.size() != block.rows) __builtin_trap();
        }
      }
    }
  }
  peer.Join();
  return 0;
}
