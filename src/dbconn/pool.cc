/*
 * Lends pooled connections to SQL calls and ties each call's life to that of the pool. Every call
 * builds a Link, acquires an entry from conns_ under the link's context, runs its statement under
 * that same context and releases the entry once. Exec, Ping and WithConn release before they
 * return; a successful Query hands link and entry to the PooledRows it returns, whose destructor
 * releases later. Close reaches running calls through closing_, which each Link watches.
 */
#include "dbconn/pool.h"

namespace quillo::dbconn {

namespace {
const base::Error kPoolClosed("sql: database is closed");
}

// The caller's context, cancelled also when the pool closes.
class Pool::Link {
 public:
  // The callback copies ctx, so ctx must stay declared before on_close_: members are initialised
  // in declaration order.
  Link(const base::Context& caller, const base::Context& closing)
      : ctx(caller.WithCancel()), on_close_(closing, [c = ctx] { c.Cancel(); }) {}
  const base::Context ctx;

 private:
  base::CancelCallback on_close_;
};

class Pool::PooledRows : public Rows {
 public:
  PooledRows(std::shared_ptr<Pool> pool, std::unique_ptr<Link> link, Entry entry, std::unique_ptr<Rows> rows)
      : link_(std::move(link)), pool_(std::move(pool)), entry_(std::move(entry)), rows_(std::move(rows)) {}
  ~PooledRows() override {
    rows_.reset();  // the driver finishes its result before the connection goes back
    // Released as reusable even when the caller stopped reading early, hence the reset above.
    pool_->conns_.Release(std::move(entry_), true);
  }
  const std::vector<Column>& Columns() const override { return rows_->Columns(); }
  base::Result<bool> Next(std::vector<Value>* row) override { return rows_->Next(row); }

 private:
  std::unique_ptr<Link> link_;  // outlives the rows, which read under its context
  // Keeps conns_ alive for the destructor, even if the caller has let go of the pool first.
  std::shared_ptr<Pool> pool_;
  Entry entry_;
  std::unique_ptr<Rows> rows_;
};

// Query calls shared_from_this, which needs a pool owned by a shared_ptr.
std::shared_ptr<Pool> Pool::Make(Connector connector, PoolSettings settings) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), settings));
}

Pool::Pool(Connector connector, PoolSettings settings)
    : conns_(std::move(connector), settings, kPoolClosed), closing_(base::Context::Background().WithCancel()) {}

Pool::~Pool() = default;

base::Result<std::unique_ptr<Rows>> Pool::Query(const base::Context& caller, std::string_view sql,
                                                const std::vector<Value>& args) {
  auto link = std::make_unique<Link>(caller, closing_);
  auto entry = conns_.Acquire(link->ctx);
  if (!entry) return base::Fail(entry.error());
  auto rows = entry->conn->Query(link->ctx, sql, args);
  if (!rows) {
    // An SQL error alone does not condemn the connection.
    conns_.Release(std::move(*entry), true);
    return base::Fail(rows.error());
  }
  return std::unique_ptr<Rows>(new PooledRows(shared_from_this(), std::move(link), std::move(*entry), std::move(*rows)));
}

base::Result<std::int64_t> Pool::Exec(const base::Context& caller, std::string_view sql,
                                      const std::vector<Value>& args) {
  Link link(caller, closing_);
  auto entry = conns_.Acquire(link.ctx);
  if (!entry) return base::Fail(entry.error());
  auto n = entry->conn->Exec(link.ctx, sql, args);
  conns_.Release(std::move(*entry), true);
  return n;
}

base::Status Pool::Ping(const base::Context& caller) {
  Link link(caller, closing_);
  auto entry = conns_.Acquire(link.ctx);
  if (!entry) return base::Fail(entry.error());
  auto st = entry->conn->Ping(link.ctx);
  conns_.Release(std::move(*entry), true);
  return st;
}

// `fn` must not keep the Conn, or rows read from it, past its return: another call may hold the
// connection by then.
base::Status Pool::WithConn(const base::Context& caller, const std::function<base::Status(const base::Context&, Conn&)>& fn) {
  Link link(caller, closing_);
  auto entry = conns_.Acquire(link.ctx);
  if (!entry) return base::Fail(entry.error());
  auto st = fn(link.ctx, *entry->conn);
  // The session may hold state the failed work left behind (an open transaction): drop it.
  conns_.Release(std::move(*entry), st.has_value());
  return st;
}

base::Status Pool::Close() {
  // Closed before the cancel, so connections freed by the cancelled statements come back to a
  // closed pool.
  conns_.Close();
  closing_.Cancel();
  return base::Ok();
}

}  // namespace quillo::dbconn
