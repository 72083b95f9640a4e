// Our Redis client: RESP2 over TCP or TLS (host name or address verified), AUTH with an
// optional ACL user name, a database selected at connect, and a pool of connections.
//
// A connection that saw any error (network, protocol or a server error reply) is closed
// instead of reused. WithDB runs a callback on one connection switched to another database
// and switches it back before anyone else may use it. DoOnce runs a command on a connection
// that is closed afterwards, for commands that may change the connection's state.
//
// Thread safety: RedisClient may be used from any thread; a RedisConn handed to a callback
// belongs to that callback only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "dbconn/conn_pool.h"
#include "dbconn/net_stream.h"

namespace quillo::dbconn {

struct RedisReply {
  enum class Type { kStatus, kError, kInteger, kBulk, kNil, kArray };
  Type type = Type::kNil;
  std::string str;
  std::int64_t integer = 0;
  std::vector<RedisReply> elements;

  // Texts, integers, lists and null as JSON (an error reply as its text).
  base::Json ToJson() const;
};

struct RedisOptions {
  std::string host;
  int port = 6379;
  std::string username;
  std::string password;
  int db = 0;
  std::chrono::seconds dial_timeout{10};
  std::chrono::seconds read_timeout{30};
  int pool_size = 10;
  bool tls = false;
};

class RedisConn {
 public:
  static base::Result<std::unique_ptr<RedisConn>> Dial(const base::Context& ctx, const RedisOptions& opts);
  // Sends one command and reads its reply; a server error reply is returned as an error.
  base::Result<RedisReply> Do(const base::Context& ctx, const std::vector<std::string>& argv);

 private:
  explicit RedisConn(const RedisOptions& opts) : opts_(opts) {}
  base::Result<RedisReply> ReadReply(int depth);
  RedisOptions opts_;
  NetStream stream_;
};

class RedisClient {
 public:
  static std::shared_ptr<RedisClient> Make(RedisOptions opts);

  base::Result<RedisReply> Do(const base::Context& ctx, const std::vector<std::string>& argv);
  base::Status WithDB(const base::Context& ctx, int db, const std::function<base::Status(RedisConn&)>& fn);
  base::Result<RedisReply> DoOnce(const base::Context& ctx, const std::vector<std::string>& argv);
  base::Status Close();

  const RedisOptions& options() const { return opts_; }

 private:
  using Entry = ConnPool<RedisConn>::Entry;

  explicit RedisClient(RedisOptions opts);

  RedisOptions opts_;
  ConnPool<RedisConn> conns_;
};

}  // namespace quillo::dbconn
