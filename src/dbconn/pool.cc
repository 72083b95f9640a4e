#include "dbconn/pool.h"

namespace quillo::dbconn {

namespace {
const base::Error kPoolClosed("sql: database is closed");
}

class Pool::PooledRows : public Rows {
 public:
  PooledRows(std::shared_ptr<Pool> pool, Entry entry, std::unique_ptr<Rows> rows)
      : pool_(std::move(pool)), entry_(std::move(entry)), rows_(std::move(rows)) {}
  ~PooledRows() override {
    rows_.reset();  // the driver finishes its result before the connection goes back
    pool_->Release(std::move(entry_));
  }
  const std::vector<Column>& Columns() const override { return rows_->Columns(); }
  base::Result<bool> Next(std::vector<Value>* row) override { return rows_->Next(row); }

 private:
  std::shared_ptr<Pool> pool_;
  Entry entry_;
  std::unique_ptr<Rows> rows_;
};

std::shared_ptr<Pool> Pool::Make(Connector connector, PoolSettings settings) {
  return std::shared_ptr<Pool>(new Pool(std::move(connector), settings));
}

Pool::~Pool() { (void)Close(); }

bool Pool::Expired(const Entry& e, std::chrono::steady_clock::time_point now, bool idle) const {
  if (settings_.max_lifetime.count() > 0 && now - e.created >= settings_.max_lifetime) return true;
  if (idle && settings_.max_idle_time.count() > 0 && now - e.returned >= settings_.max_idle_time) return true;
  return false;
}

base::Result<Pool::Entry> Pool::Acquire(const base::Context& ctx) {
  std::deque<Entry> stale;  // closed outside the lock
  {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return base::Fail(kPoolClosed);
      if (auto err = ctx.Err()) return base::Fail(*err);
      auto now = std::chrono::steady_clock::now();
      while (!idle_.empty()) {
        Entry e = std::move(idle_.back());
        idle_.pop_back();
        if (Expired(e, now, true) || e.conn->Broken()) {
          --open_;
          stale.push_back(std::move(e));
          continue;
        }
        lock.unlock();
        stale.clear();
        return e;
      }
      if (open_ < settings_.max_open) {
        ++open_;
        break;
      }
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }
  stale.clear();
  auto conn = connector_(ctx);
  if (!conn) {
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return base::Fail(conn.error());
  }
  auto now = std::chrono::steady_clock::now();
  return Entry{std::move(*conn), now, now};
}

void Pool::Release(Entry entry) {
  std::unique_ptr<Conn> doomed;
  {
    std::lock_guard lock(mu_);
    auto now = std::chrono::steady_clock::now();
    entry.returned = now;
    if (closed_ || entry.conn->Broken() || Expired(entry, now, false) ||
        static_cast<int>(idle_.size()) >= settings_.max_idle) {
      --open_;
      doomed = std::move(entry.conn);
    } else {
      idle_.push_back(std::move(entry));
    }
    cv_.notify_one();
  }
}

base::Result<std::unique_ptr<Rows>> Pool::Query(const base::Context& ctx, std::string_view sql,
                                                const std::vector<Value>& args) {
  auto entry = Acquire(ctx);
  if (!entry) return base::Fail(entry.error());
  auto rows = entry->conn->Query(ctx, sql, args);
  if (!rows) {
    Release(std::move(*entry));
    return base::Fail(rows.error());
  }
  return std::unique_ptr<Rows>(new PooledRows(shared_from_this(), std::move(*entry), std::move(*rows)));
}

base::Result<std::int64_t> Pool::Exec(const base::Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) {
  auto entry = Acquire(ctx);
  if (!entry) return base::Fail(entry.error());
  auto n = entry->conn->Exec(ctx, sql, args);
  Release(std::move(*entry));
  return n;
}

base::Status Pool::Ping(const base::Context& ctx) {
  auto entry = Acquire(ctx);
  if (!entry) return base::Fail(entry.error());
  auto st = entry->conn->Ping(ctx);
  Release(std::move(*entry));
  return st;
}

base::Status Pool::WithConn(const base::Context& ctx, const std::function<base::Status(Conn&)>& fn) {
  auto entry = Acquire(ctx);
  if (!entry) return base::Fail(entry.error());
  auto st = fn(*entry->conn);
  if (!st) {
    // The session may hold state the failed work left behind (an open transaction): drop it.
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_one();
    return st;
  }
  Release(std::move(*entry));
  return st;
}

base::Status Pool::Close() {
  std::deque<Entry> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    cv_.notify_all();
  }
  return base::Ok();
}

}  // namespace quillo::dbconn
