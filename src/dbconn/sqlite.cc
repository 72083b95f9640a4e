#include "dbconn/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

namespace quillo::dbconn {

namespace {

// How long a statement waits for another connection's lock, in steps that look at its context.
constexpr auto kBusyWait = std::chrono::milliseconds(5000);
constexpr auto kBusyStep = std::chrono::milliseconds(10);

// Type names as the declared type says, upper-cased; the storage class when there is none.
std::string DeclType(sqlite3_stmt* st, int i) {
  const char* d = sqlite3_column_decltype(st, i);
  std::string t = d ? d : "";
  for (auto& c : t) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

constexpr const char* kSeveralStatements = "sqlite: several statements in one text; run them one at a time";
constexpr const char* kWritesOnReadOnly = "sqlite: the statement may write to the database, so it does not run read-only";

class SqliteConn;

class SqliteRows : public Rows {
 public:
  SqliteRows(SqliteConn* conn, sqlite3_stmt* st, const base::Context& ctx, int first_step);
  ~SqliteRows() override;
  const std::vector<Column>& Columns() const override { return columns_; }
  base::Result<bool> Next(std::vector<Value>* row) override;

 private:
  SqliteConn* conn_;
  sqlite3_stmt* st_;
  base::Context ctx_;
  int pending_;  // result of the step already taken, or -1
  std::vector<Column> columns_;
  bool done_ = false;
};

class SqliteConn : public Conn {
 public:
  explicit SqliteConn(sqlite3* db) : db_(db) {
    sqlite3_progress_handler(db_, 1000, &SqliteConn::Progress, this);
    sqlite3_busy_handler(db_, &SqliteConn::Busy, this);
  }
  ~SqliteConn() override { sqlite3_close_v2(db_); }

  base::Error LastError(std::string_view what = "") const {
    std::string msg = sqlite3_errmsg(db_);
    if (ctx_ && ctx_->Done()) return *ctx_->Err();
    return base::Error(what.empty() ? msg : std::string(what) + ": " + msg);
  }

  // The context the running statement answers to; the progress handler reads it.
  void Watch(const base::Context* ctx) { ctx_ = ctx; }

  base::Result<sqlite3_stmt*> Prepare(const base::Context& ctx, std::string_view sql, const std::vector<Value>& args) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, &tail) != SQLITE_OK) {
      return base::Fail(LastError());
    }
    if (!st) return base::Fail("sqlite: empty statement");
    // SQLite prepares the first statement and hands back the rest; run alone, the rest would
    // be dropped unseen and the text reported as done.
    if (MoreStatements(tail, sql.data() + sql.size())) {
      sqlite3_finalize(st);
      return base::Fail(kSeveralStatements);
    }
    int n = sqlite3_bind_parameter_count(st);
    for (int i = 1; i <= n && i <= static_cast<int>(args.size()); ++i) {
      std::string name = "$" + std::to_string(i);
      int idx = sqlite3_bind_parameter_index(st, name.c_str());
      if (idx == 0) idx = i;
      int rc = Bind(st, idx, args[i - 1]);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return base::Fail(LastError("bind"));
      }
    }
    return st;
  }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args) override {
    auto st = Prepare(ctx, sql, args);
    if (!st) return base::Fail(st.error());
    return Start(ctx, *st);
  }

  // query_only, which the caller sets, stops changes of rows but not every write (a journal
  // mode, a checkpoint, the user version); the statement's own account of itself is the test.
  base::Result<std::unique_ptr<Rows>> QueryReadOnly(const base::Context& ctx, std::string_view sql) override {
    auto st = Prepare(ctx, sql, {});
    if (!st) return base::Fail(st.error());
    if (sqlite3_stmt_readonly(*st) == 0) {
      sqlite3_finalize(*st);
      return base::Fail(kWritesOnReadOnly);
    }
    return Start(ctx, *st);
  }

  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& args) override {
    auto st = Prepare(ctx, sql, args);
    if (!st) return base::Fail(st.error());
    Watch(&ctx);
    // The statement's own rows: sqlite3_changes64 leaves out what triggers and foreign-key
    // cascades changed, but keeps the count of the last INSERT, UPDATE or DELETE across other
    // statements, so it is read only when this statement changed something.
    sqlite3_int64 before = sqlite3_total_changes64(db_);
    int rc;
    while ((rc = sqlite3_step(*st)) == SQLITE_ROW) {
    }
    base::Result<std::int64_t> out = sqlite3_total_changes64(db_) == before ? 0 : sqlite3_changes64(db_);
    if (rc != SQLITE_DONE) out = base::Fail(LastError());
    Watch(nullptr);
    sqlite3_finalize(*st);
    return out;
  }

  base::Status Ping(const base::Context& ctx) override {
    // Opening does not read the file; a read of the schema shows whether it is a database.
    auto n = Exec(ctx, "SELECT count(*) FROM sqlite_master", {});
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }

  bool Broken() const override { return false; }

  const base::Context* ctx_ = nullptr;

 private:
  // Takes the statement's first step; the rows own the statement from then on.
  base::Result<std::unique_ptr<Rows>> Start(const base::Context& ctx, sqlite3_stmt* st) {
    Watch(&ctx);
    int rc = sqlite3_step(st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      base::Error err = LastError();
      Watch(nullptr);
      sqlite3_finalize(st);
      return base::Fail(err);
    }
    Watch(nullptr);
    return std::unique_ptr<Rows>(new SqliteRows(this, st, ctx, rc));
  }

  // True when the text after the first statement holds more than blanks and comments (or
  // something that does not even prepare).
  bool MoreStatements(const char* tail, const char* end) {
    if (tail == nullptr || tail >= end) return false;
    sqlite3_stmt* next = nullptr;
    int rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &next, nullptr);
    sqlite3_finalize(next);
    return rc != SQLITE_OK || next != nullptr;
  }

  static int Progress(void* self) {
    auto* c = static_cast<SqliteConn*>(self);
    return c->ctx_ && c->ctx_->Done() ? 1 : 0;
  }

  // sqlite3_busy_timeout would sleep through a time-out or a cancel; this gives up at either.
  static int Busy(void* self, int tries) {
    auto* c = static_cast<SqliteConn*>(self);
    if (c->ctx_ && c->ctx_->Done()) return 0;
    if (tries >= kBusyWait / kBusyStep) return 0;
    std::this_thread::sleep_for(kBusyStep);
    return 1;
  }

  static int Bind(sqlite3_stmt* st, int idx, const Value& v) {
    if (v.IsNull()) return sqlite3_bind_null(st, idx);
    if (auto i = v.Get<std::int64_t>()) return sqlite3_bind_int64(st, idx, *i);
    if (auto u = v.Get<std::uint64_t>()) {
      if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return sqlite3_bind_int64(st, idx, static_cast<std::int64_t>(*u));
      return sqlite3_bind_double(st, idx, static_cast<double>(*u));
    }
    if (auto d = v.Get<double>()) return sqlite3_bind_double(st, idx, *d);
    if (auto b = v.Get<bool>()) return sqlite3_bind_int(st, idx, *b ? 1 : 0);
    if (auto b = v.Get<Bytes>()) return sqlite3_bind_blob64(st, idx, b->data.data(), b->data.size(), SQLITE_TRANSIENT);
    // A date-time typed with a zone is stored in RFC 3339 with that offset; one typed without
    // (a DATE, a plain DATETIME) as it was typed.
    const Timestamp* ts = v.Get<Timestamp>();
    std::string text = ts && !ts->floating ? FormatRfc3339Nano(*ts) : ValueText(v);
    return sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }

  sqlite3* db_;
};

SqliteRows::SqliteRows(SqliteConn* conn, sqlite3_stmt* st, const base::Context& ctx, int first_step)
    : conn_(conn), st_(st), ctx_(ctx), pending_(first_step) {
  int n = sqlite3_column_count(st_);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(st_, i);
    columns_.push_back({name ? name : "", DeclType(st_, i)});
  }
}

SqliteRows::~SqliteRows() { sqlite3_finalize(st_); }

base::Result<bool> SqliteRows::Next(std::vector<Value>* row) {
  if (done_) return false;
  int rc = pending_;
  pending_ = -1;
  if (rc < 0) {
    conn_->Watch(&ctx_);
    rc = sqlite3_step(st_);
    conn_->Watch(nullptr);
  }
  if (rc == SQLITE_DONE) {
    done_ = true;
    return false;
  }
  if (rc != SQLITE_ROW) {
    done_ = true;
    if (ctx_.Done()) return base::Fail(*ctx_.Err());
    return base::Fail(std::string(sqlite3_errmsg(sqlite3_db_handle(st_))));
  }
  if (!row) return true;
  row->clear();
  for (int i = 0; i < static_cast<int>(columns_.size()); ++i) {
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL:
        row->emplace_back();
        break;
      case SQLITE_INTEGER:
        row->emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(st_, i)));
        break;
      case SQLITE_FLOAT:
        row->emplace_back(sqlite3_column_double(st_, i));
        break;
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(st_, i);
        int n = sqlite3_column_bytes(st_, i);
        row->emplace_back(Bytes{std::string(static_cast<const char*>(p), static_cast<std::size_t>(n))});
        break;
      }
      default: {
        const unsigned char* p = sqlite3_column_text(st_, i);
        int n = sqlite3_column_bytes(st_, i);
        // SQLite has no date type: a date is the text it was given, and shows as that text.
        row->emplace_back(std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)));
      }
    }
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> OpenSqlite(const base::Context& ctx, const std::string& path, bool read_only) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  sqlite3* db = nullptr;
  int flags = read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  flags |= SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return base::Fail("unable to open database file " + path + ": " + msg);
  }
  auto conn = std::make_unique<SqliteConn>(db);
  // A read-only file cannot switch its journal; its mode stays what the file has.
  if (!read_only) {
    auto r = conn->Exec(ctx, "PRAGMA journal_mode=WAL", {});
    if (!r) return base::Fail(r.error());
  }
  auto fk = conn->Exec(ctx, "PRAGMA foreign_keys=ON", {});
  if (!fk) return base::Fail(fk.error());
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace quillo::dbconn
