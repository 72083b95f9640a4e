// A pool of SQL connections of one server.
//
// Hands out connections dialled by the pool's connector under the limits of its settings
// (see ConnPool); broken connections are discarded. Rows returned by Query hold their
// connection until destroyed.
//
// Thread safety: every method may be called from any thread; Close waits for nothing and
// makes later calls fail with "sql: database is closed". Every call runs under a child of its
// caller's context that Close cancels too, so closing the pool stops the statements it is
// running on the server; their connections are closed when they come back.
#pragma once

#include <functional>
#include <memory>

#include "dbconn/conn_pool.h"
#include "dbconn/sql.h"

namespace quillo::dbconn {

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  using Connector = std::function<base::Result<std::unique_ptr<Conn>>(const base::Context&)>;

  static std::shared_ptr<Pool> Make(Connector connector, PoolSettings settings);
  ~Pool();

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args = {});
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& args = {});
  base::Status Ping(const base::Context& ctx);

  // Runs `fn` with one connection held for its whole run (a transaction) and the context its
  // statements run under; a connection whose `fn` failed is closed rather than reused.
  base::Status WithConn(const base::Context& ctx, const std::function<base::Status(const base::Context&, Conn&)>& fn);

  base::Status Close();

 private:
  using Entry = ConnPool<Conn>::Entry;

  Pool(Connector connector, PoolSettings settings);

  class Link;
  class PooledRows;

  ConnPool<Conn> conns_;
  const base::Context closing_;  // cancelled by Close
};

}  // namespace quillo::dbconn
