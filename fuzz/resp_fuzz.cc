// Replies of a Redis server, as our client reads them off the wire.
#include <cstddef>
#include <cstdint>
#include <string>

#include "dbconn/redis_client.h"
#include "loopback_peer.h"

using namespace quillo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::LoopbackPeer peer;
  peer.Serve(std::string(reinterpret_cast<const char*>(data), size));
  base::Context ctx = base::Context::Background();
  {
    dbconn::RedisOptions opts{.host = "127.0.0.1", .port = peer.port()};
    opts.read_timeout = std::chrono::seconds(10);
    auto conn = dbconn::RedisConn::Dial(ctx, opts);
    // Several replies in a row, as a browsing session reads them.
    for (int i = 0; conn && i < 8; ++i) {
      auto r = (*conn)->Do(ctx, {"GET", "k"});
      if (!r) break;
      (void)r->ToJson();
    }
  }
  peer.Join();
  return 0;
}
