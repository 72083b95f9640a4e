// A pool of SQL connections of one server.
//
// Hands out connections dialled by the pool's connector, at most `max_open` at once; a
// caller waits (bounded by its context) when all are busy. Up to `max_idle` returned
// connections are kept; an idle one older than `max_idle_time`, or any older than
// `max_lifetime`, is closed instead of reused (zero: no limit). Broken connections are
// discarded. Rows returned by Query hold their connection until destroyed.
//
// Thread safety: every method may be called from any thread; Close waits for nothing and
// makes later calls fail with "sql: database is closed" (connections in use are closed when
// they come back).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "dbconn/sql.h"

namespace quillo::dbconn {

struct PoolSettings {
  int max_open = 5;
  int max_idle = 2;
  std::chrono::seconds max_idle_time{300};
  std::chrono::seconds max_lifetime{1800};
};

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

  // Runs `fn` with one connection held for its whole run (a transaction); a connection whose
  // `fn` failed is closed rather than reused.
  base::Status WithConn(const base::Context& ctx, const std::function<base::Status(Conn&)>& fn);

  base::Status Close();

  struct Entry {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };

 private:
  Pool(Connector connector, PoolSettings settings) : connector_(std::move(connector)), settings_(settings) {}
  base::Result<Entry> Acquire(const base::Context& ctx);
  void Release(Entry entry);
  bool Expired(const Entry& e, std::chrono::steady_clock::time_point now, bool idle) const;

  class PooledRows;

  Connector connector_;
  PoolSettings settings_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Entry> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace quillo::dbconn
