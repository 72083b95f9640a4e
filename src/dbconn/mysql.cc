/*
 * Talks to MySQL through the client library's non-blocking calls, so that a statement can be
 * stopped when its context ends. OpenMysql connects and returns a MyConn, whose Run drives each
 * start/cont pair while waiting on the socket. Statements without arguments go as text and stream
 * through MyTextRows; those with arguments go through RunPrepared and MyStmtRows, and both row
 * types share Convert. A row object borrows its connection, so it must be destroyed before the
 * connection and before the next statement.
 */
#include "dbconn/mysql.h"

#include <mysql.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "dbconn/wait.h"

namespace quillo::dbconn {

namespace {

// How long the server gets, once the time-out or a cancel has passed, to kill the statement
// and answer before the connection is dropped: a call ends about a second past its limit,
// whatever the link does.
constexpr auto kKillGrace = std::chrono::milliseconds(1000);
// The character set number the server reports for raw bytes. BLOB and TEXT columns share one wire
// type, so this number tells them apart.
constexpr unsigned kBinaryCharset = 63;

// MyConn keeps a copy, because a kill needs a second login with the same settings.
struct Options {
  std::string host, user, password, database;
  unsigned port = 3306;
  unsigned dial_timeout = 10;
  std::string tls;
};

// Must run between mysql_init and the connect, as the settings take effect while connecting.
void ApplyOptions(MYSQL* m, const Options& o, bool nonblocking) {
  // The library's start/cont calls need this mode.
  if (nonblocking) mysql_options(m, MYSQL_OPT_NONBLOCK, nullptr);
  mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned timeout = o.dial_timeout;
  mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // With LOCAL INFILE off, a LOAD DATA LOCAL statement cannot read files on this machine.
  unsigned no = 0;
  mysql_options(m, MYSQL_OPT_LOCAL_INFILE, &no);
  // "true" demands TLS and checks the server's certificate, "skip-verify" demands TLS without that
  // check, and other values set neither option.
  if (o.tls == "true" || o.tls == "skip-verify") {
    my_bool yes = 1, verify = o.tls == "true" ? 1 : 0;
    mysql_options(m, MYSQL_OPT_SSL_ENFORCE, &yes);
    mysql_options(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &verify);
  }
}

// Reads the connection's last error, so it has to be called before another library call replaces
// it. The text looks like "Error 1064 (42000): ...".
base::Error MysqlError(MYSQL* m) {
  return base::Error("Error " + std::to_string(mysql_errno(m)) + " (" + mysql_sqlstate(m) + "): " + mysql_error(m));
}

// Prepared statements keep their errors on their own handle, which must still be open here.
base::Error StmtError(MYSQL_STMT* s) {
  return base::Error("Error " + std::to_string(mysql_stmt_errno(s)) + " (" + mysql_stmt_sqlstate(s) +
                     "): " + mysql_stmt_error(s));
}

// KILL QUERY for a running statement, sent from a second connection that never blocks: the
// connection, the login and the statement each go on only when their socket is ready, so the
// caller polls fd() beside its own socket and drops the kill when its grace is over.
class Killer {
 public:
  Killer(const Options& o, unsigned long thread_id) : sql_("KILL QUERY " + std::to_string(thread_id)) {
    k_ = mysql_init(nullptr);
    if (!k_) return;
    ApplyOptions(k_, o, true);
    // No database is named, since KILL QUERY does not need one; this also avoids a failure over
    // the schema.
    status_ = mysql_real_connect_start(&connected_, k_, o.host.c_str(), o.user.c_str(), o.password.c_str(), nullptr,
                                       o.port, nullptr, 0);
    Advance();
  }
  ~Killer() {
    if (k_) mysql_close(k_);
  }
  Killer(const Killer&) = delete;
  Killer& operator=(const Killer&) = delete;

  // True after a failed connect or query as well. The outcome is not reported, because the caller
  // learns it from its own statement ending or the grace running out.
  bool done() const { return stage_ == Stage::kDone; }
  int fd() const { return mysql_get_socket(k_); }
  short events() const {
    short e = 0;
    if (status_ & MYSQL_WAIT_READ) e |= POLLIN;
    if (status_ & MYSQL_WAIT_WRITE) e |= POLLOUT;
    if (status_ & MYSQL_WAIT_EXCEPT) e |= POLLPRI;
    return e;
  }
  void Step(short revents) {
    int ready = 0;
    // Hang-up and error count as readable, so that the library reads the socket and finds the
    // failure itself.
    if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
    if (revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
    if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
    // Resumes whichever call is under way; the stage says which one started last.
    status_ = stage_ == Stage::kConnect ? mysql_real_connect_cont(&connected_, k_, ready)
                                        : mysql_real_query_cont(&query_ret_, k_, ready);
    Advance();
  }

 private:
  enum class Stage { kConnect, kQuery, kDone };
  // Moves on while the current call has finished.
  void Advance() {
    if (!k_) {
      stage_ = Stage::kDone;
      return;
    }
    // A start call may finish at once and return 0, so one pass can go from connect to query to
    // done. A connect that ends with `connected_` null has failed and goes straight to done.
    while (status_ == 0 && stage_ != Stage::kDone) {
      if (stage_ == Stage::kConnect && connected_) {
        stage_ = Stage::kQuery;
        status_ = mysql_real_query_start(&query_ret_, k_, sql_.data(), sql_.size());
      } else {
        stage_ = Stage::kDone;
      }
    }
  }

  MYSQL* k_ = nullptr;
  // A member because the query is sent in steps and its text must stay in place until the last
  // one.
  std::string sql_;
  Stage stage_ = Stage::kConnect;
  int status_ = 0;
  MYSQL* connected_ = nullptr;
  int query_ret_ = 0;
};

// An unknown type gives an empty name.
std::string TypeName(const MYSQL_FIELD& f) {
  bool unsigned_ = f.flags & UNSIGNED_FLAG;
  bool binary = f.charsetnr == kBinaryCharset;
  switch (f.type) {
    case MYSQL_TYPE_TINY: return unsigned_ ? "UNSIGNED TINYINT" : "TINYINT";
    case MYSQL_TYPE_SHORT: return unsigned_ ? "UNSIGNED SMALLINT" : "SMALLINT";
    case MYSQL_TYPE_INT24: return unsigned_ ? "UNSIGNED MEDIUMINT" : "MEDIUMINT";
    case MYSQL_TYPE_LONG: return unsigned_ ? "UNSIGNED INT" : "INT";
    case MYSQL_TYPE_LONGLONG: return unsigned_ ? "UNSIGNED BIGINT" : "BIGINT";
    case MYSQL_TYPE_FLOAT: return "FLOAT";
    case MYSQL_TYPE_DOUBLE: return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL: return "DECIMAL";
    case MYSQL_TYPE_DATE: return "DATE";
    case MYSQL_TYPE_DATETIME: return "DATETIME";
    case MYSQL_TYPE_TIMESTAMP: return "TIMESTAMP";
    case MYSQL_TYPE_TIME: return "TIME";
    case MYSQL_TYPE_YEAR: return "YEAR";
    case MYSQL_TYPE_BIT: return "BIT";
    case MYSQL_TYPE_JSON: return "JSON";
    case MYSQL_TYPE_ENUM: return "ENUM";
    case MYSQL_TYPE_SET: return "SET";
    case MYSQL_TYPE_GEOMETRY: return "GEOMETRY";
    case MYSQL_TYPE_NULL: return "NULL";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING: return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      // The server sends ENUM and SET values as plain strings and marks them by flag, so the flags
      // are tested before the character set.
      if (f.flags & ENUM_FLAG) return "ENUM";
      if (f.flags & SET_FLAG) return "SET";
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB: return binary ? "TINYBLOB" : "TINYTEXT";
    case MYSQL_TYPE_MEDIUM_BLOB: return binary ? "MEDIUMBLOB" : "MEDIUMTEXT";
    case MYSQL_TYPE_LONG_BLOB: return binary ? "LONGBLOB" : "LONGTEXT";
    case MYSQL_TYPE_BLOB: return binary ? "BLOB" : "TEXT";
    default: return "";
  }
}

// What Convert needs from a column, copied out so that it outlives the library's metadata.
struct FieldInfo {
  enum_field_types type;
  bool is_unsigned;
  bool binary;
};

// Both row types deliver text, so one conversion serves both. The bytes at `p` may contain NULs
// and need no terminator; the std::string copies supply one for the number parsers.
Value Convert(const FieldInfo& f, const char* p, unsigned long len) {
  std::string_view s(p, len);
  switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
      std::string t(s);
      // Unsigned values need their own path: 18446744073709551615 does not fit a signed 64-bit
      // integer.
      if (f.is_unsigned) return Value(static_cast<std::uint64_t>(std::strtoull(t.c_str(), nullptr, 10)));
      return Value(static_cast<std::int64_t>(std::strtoll(t.c_str(), nullptr, 10)));
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Value(std::strtod(std::string(s).c_str(), nullptr));
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      // Kept as text, so 0.10 stays 0.10 and long decimals lose no digits to a double.
      return Value(Formatted{std::string(s)});
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      // Tests the prefix, so "0000-00-00" and "0000-00-00 00:00:00" both become the zero
      // date-time.
      if (s.rfind("0000-00-00", 0) == 0) {
        Timestamp zero;
        zero.zero = true;
        return Value(zero);
      }
      // The server's own text, in the session's zone: what its command-line client shows.
      return Value(std::string(s));
    }
    case MYSQL_TYPE_BIT:
      return Value(Bytes{std::string(s)});
    default:
      if (f.binary) return Value(Bytes{std::string(s)});
      return Value(std::string(s));
  }
}

// Owns one session, which can run one statement at a time. Once a kill has begun, the object
// reports itself broken for good, even if the statement ended in time.
class MyConn : public Conn {
 public:
  MyConn(MYSQL* m, Options o) : m_(m), opts_(std::move(o)) {}
  ~MyConn() override { mysql_close(m_); }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args) override;
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& args) override;
  // The arguments with every date-time that has a zone turned into the session zone's wall
  // clock, as text.
  base::Result<std::vector<Value>> InSessionZone(const base::Context& ctx, const std::vector<Value>& args);
  base::Status Ping(const base::Context& ctx) override {
    int ret = 0;
    Run(ctx, mysql_ping_start(&ret, m_), [&](int st) { return mysql_ping_cont(&ret, m_, st); });
    // Checked before `ret`, which is still 0 when the call was given up halfway and would look
    // like success.
    if (auto err = Interrupted(ctx)) return base::Fail(*err);
    if (ret != 0) return base::Fail(MysqlError(m_));
    return base::Ok();
  }
  // A connection whose statement was killed may still hold the statement's answer: dropped.
  bool Broken() const override { return broken_ || killed_; }
  // Rows the last Exec matched, where the server told. The affected count can be lower, because a
  // row set to the value it already had is matched but not changed.
  std::optional<std::int64_t> MatchedRows() const override { return matched_; }


  // Drives one non-blocking call to its end. When the context ends first, the running
  // statement is killed from a second connection and the call is given a short grace to
  // finish; past it the connection is given up.
  template <typename Cont>
  void Run(const base::Context& ctx, int status, Cont cont) {
    // A status of 0 means the call has finished; otherwise its bits say what to wait for. The
    // caller must ask Interrupted before trusting the call's result, because Run can also leave
    // with the call unfinished.
    while (status != 0 && !broken_) {
      short events = 0;
      if (status & MYSQL_WAIT_READ) events |= POLLIN;
      if (status & MYSQL_WAIT_WRITE) events |= POLLOUT;
      if (status & MYSQL_WAIT_EXCEPT) events |= POLLPRI;
      // -1 sets no limit of its own, so the context alone bounds the wait unless the library asks
      // for a time-out.
      auto timeout = std::chrono::milliseconds(-1);
      if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
      WaitResult w;
      short revents = 0;
      // The context is already over in this state, so waiting on it again would return at once;
      // the grace period takes its place as the limit.
      if (killed_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(grace_until_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          broken_ = true;
          killer_.reset();
          return;
        }
        // Waits for the shorter of the library's time-out and the remaining grace.
        if (timeout.count() < 0 || left < timeout) timeout = left;
        w = AwaitWithKiller(events, timeout, &revents);
        if (w == WaitResult::kTimeout && !(status & MYSQL_WAIT_TIMEOUT)) continue;  // the grace is checked above
        if (w == WaitResult::kError) {
          broken_ = true;
          return;
        }
      } else {
        w = WaitFd(ctx, mysql_get_socket(m_), events, timeout, &revents);
        if (w == WaitResult::kDone) {
          if (connecting_) {  // nothing runs on the server yet
            broken_ = true;
            return;
          }
          Kill();
          // The status is unchanged, so the next round waits for the same events, now under the
          // grace limit.
          continue;
        }
      }
      int ready = 0;
      if (w == WaitResult::kTimeout) {
        // The library is told of a time-out in its own terms, so it can end its own waiting.
        ready = MYSQL_WAIT_TIMEOUT;
      } else {
        if (revents & (POLLIN | POLLHUP | POLLERR)) ready |= MYSQL_WAIT_READ;
        if (revents & POLLOUT) ready |= MYSQL_WAIT_WRITE;
        if (revents & POLLPRI) ready |= MYSQL_WAIT_EXCEPT;
      }
      status = cont(ready);
    }
  }

  // The context's error once it stopped the statement.
  std::optional<base::Error> Interrupted(const base::Context& ctx) const {
    // The context's error comes first: a connection given up after a kill is both killed and
    // broken, and the caller should see why it stopped. A statement that finished within the grace
    // is reported as interrupted too.
    if (killed_ && ctx.Err()) return ctx.Err();
    if (broken_) return base::Error("invalid connection");
    return std::nullopt;
  }

  MYSQL* handle() const { return m_; }
  // Row objects and RunPrepared use this to choose between a close driven by Run and a plain one.
  bool& broken() { return broken_; }
  void set_connecting(bool v) { connecting_ = v; }

 private:
  // Run calls this once per connection, as `killed_` then sends later rounds down the grace path.
  void Kill() {
    killed_ = true;
    grace_until_ = std::chrono::steady_clock::now() + kKillGrace;
    // The thread id names this session to the server, so the second login stops this statement and
    // no other.
    killer_ = std::make_unique<Killer>(opts_, mysql_thread_id(m_));
  }

  // Waits on the connection's socket for at most `timeout`, taking the kill's steps meanwhile.
  WaitResult AwaitWithKiller(short events, std::chrono::milliseconds timeout, short* revents) {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // A finished kill is dropped first, so its socket is not polled again.
      if (killer_ && killer_->done()) killer_.reset();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() < 0) return WaitResult::kTimeout;
      pollfd fds[2] = {{mysql_get_socket(m_), events, 0}, {-1, 0, 0}};
      if (killer_) fds[1] = {killer_->fd(), killer_->events(), 0};
      // The remaining time is cut to whole milliseconds, so 0.4 ms would become a poll of 0 and
      // the loop would spin; adding 1 makes it sleep instead.
      int rc = ::poll(fds, killer_ ? 2 : 1, static_cast<int>(left.count()) + 1);
      if (rc < 0) {
        // A signal is no failure; the loop works out the remaining time and polls again.
        if (errno == EINTR) continue;
        return WaitResult::kError;
      }
      if (rc == 0) continue;
      // The kill moves on even when the connection's own socket is ready in the same round.
      if (killer_ && fds[1].revents != 0) killer_->Step(fds[1].revents);
      if (fds[0].revents != 0) {
        *revents = fds[0].revents;
        return WaitResult::kReady;
      }
    }
  }

  MYSQL* m_;
  Options opts_;
  // Set when the connection is given up; Run then returns without driving anything.
  bool broken_ = false;
  // Never cleared, since a late kill or a leftover answer could reach the next statement.
  bool killed_ = false;
  bool connecting_ = false;
  std::chrono::steady_clock::time_point grace_until_{};
  std::unique_ptr<Killer> killer_;
  std::optional<std::int64_t> matched_;

  friend class MyTextRows;
  friend class MyStmtRows;
};

// Reads the count from the server's text: "Rows matched: 3  Changed: 1  Warnings: 0" gives 3.
// Statements without such text give no value, which differs from a count of 0.
std::optional<std::int64_t> ParseMatched(const char* info) {
  if (!info) return std::nullopt;
  const char* p = std::strstr(info, "Rows matched:");
  if (!p) return std::nullopt;
  return std::strtoll(p + std::strlen("Rows matched:"), nullptr, 10);
}

// Rows of a statement sent as text, streamed with mysql_use_result.
class MyTextRows : public Rows {
 public:
  MyTextRows(MyConn* c, const base::Context& ctx, MYSQL_RES* res) : c_(c), ctx_(ctx), res_(res) {
    unsigned n = mysql_num_fields(res_);
    MYSQL_FIELD* fields = mysql_fetch_fields(res_);
    for (unsigned i = 0; i < n; ++i) {
      // `columns_` and `info_` are filled together, so one index serves both.
      columns_.push_back({std::string(fields[i].name, fields[i].name_length), TypeName(fields[i])});
      info_.push_back({fields[i].type, (fields[i].flags & UNSIGNED_FLAG) != 0, fields[i].charsetnr == kBinaryCharset});
    }
  }
  ~MyTextRows() override {
    // Unread rows must be read before the connection serves another statement.
    while (!done_ && !c_->broken()) {
      // A null row skips the conversion. The context still applies, so draining a long result ends
      // when the context does.
      auto more = Next(nullptr);
      if (!more || !*more) break;
    }
    if (!c_->broken()) {
      c_->Run(ctx_, mysql_free_result_start(res_), [&](int st) { return mysql_free_result_cont(res_, st); });
    }
    if (c_->broken()) {
      // The result cannot be finished; the connection is closed with it.
      mysql_free_result(res_);
    }
  }
  const std::vector<Column>& Columns() const override { return columns_; }

  // Returns false at the end and on later calls. After an error it also returns false, so the
  // error is reported once.
  base::Result<bool> Next(std::vector<Value>* row) override {
    if (done_) return false;
    MYSQL_ROW r = nullptr;
    c_->Run(ctx_, mysql_fetch_row_start(&r, res_), [&](int st) { return mysql_fetch_row_cont(&r, res_, st); });
    if (auto err = c_->Interrupted(ctx_)) {
      done_ = true;
      return base::Fail(*err);
    }
    // The library returns null both at the end and on failure; the error number tells which.
    if (!r) {
      done_ = true;
      if (mysql_errno(c_->handle()) != 0) return base::Fail(MysqlError(c_->handle()));
      return false;
    }
    if (!row) return true;
    // Values may contain NUL bytes, so their lengths come from the library; they hold for the
    // current row only.
    unsigned long* lengths = mysql_fetch_lengths(res_);
    row->clear();
    for (std::size_t i = 0; i < info_.size(); ++i) {
      // A null pointer is SQL NULL, whereas an empty text has a pointer and length 0.
      if (!r[i]) {
        row->emplace_back();
      } else {
        row->push_back(Convert(info_[i], r[i], lengths[i]));
      }
    }
    return true;
  }

 private:
  // Borrowed, not owned.
  MyConn* c_;
  base::Context ctx_;
  MYSQL_RES* res_;
  std::vector<Column> columns_;
  std::vector<FieldInfo> info_;
  bool done_ = false;
};

// Arguments of a prepared statement, kept alive until it has run.
struct Params {
  // Each bind points into the vectors below. They get their full size at construction and must not
  // be resized or copied afterwards, or the pointers would dangle.
  std::vector<MYSQL_BIND> binds;
  std::vector<std::string> texts;
  std::vector<long long> ints;
  std::vector<double> doubles;
  std::vector<my_bool> nulls;

  explicit Params(const std::vector<Value>& args)
      : binds(args.size()), texts(args.size()), ints(args.size()), doubles(args.size()), nulls(args.size()) {
    for (std::size_t i = 0; i < args.size(); ++i) {
      MYSQL_BIND& b = binds[i];
      // Fields left at zero mean signed and not NULL, so each branch sets just what differs.
      std::memset(&b, 0, sizeof b);
      const Value& v = args[i];
      if (v.IsNull()) {
        b.buffer_type = MYSQL_TYPE_NULL;
        nulls[i] = 1;
        b.is_null = &nulls[i];
      } else if (auto n = v.Get<std::int64_t>()) {
        ints[i] = *n;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else if (auto u = v.Get<std::uint64_t>()) {
        // The cast keeps the bits and `is_unsigned` restores the meaning: 18446744073709551615 is
        // stored as -1 but sent as the large number.
        ints[i] = static_cast<long long>(*u);
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.is_unsigned = 1;
        b.buffer = &ints[i];
      } else if (auto d = v.Get<double>()) {
        doubles[i] = *d;
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &doubles[i];
      } else if (auto flag = v.Get<bool>()) {
        ints[i] = *flag ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &ints[i];
      } else {
        // Texts, exact decimals and date-times typed without a zone, as written: the server
        // reads them in the session's zone, as it reads its own client's text.
        texts[i] = v.Get<Bytes>() ? v.Get<Bytes>()->data : ValueText(v);
        // Bytes go as BLOB, so the server does not treat them as text in the connection's
        // character set.
        b.buffer_type = v.Get<Bytes>() ? MYSQL_TYPE_BLOB : MYSQL_TYPE_STRING;
        b.buffer = texts[i].data();
        b.buffer_length = texts[i].size();
      }
    }
  }
};

// Rows of a prepared statement: every column fetched as text, then converted by its type.
class MyStmtRows : public Rows {
 public:
  // Takes over the statement and the metadata. The metadata is freed here, after names and types
  // are copied.
  MyStmtRows(MyConn* c, const base::Context& ctx, MYSQL_STMT* st, MYSQL_RES* meta) : c_(c), ctx_(ctx), st_(st) {
    unsigned n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    for (unsigned i = 0; i < n; ++i) {
      columns_.push_back({std::string(fields[i].name, fields[i].name_length), TypeName(fields[i])});
      info_.push_back({fields[i].type, (fields[i].flags & UNSIGNED_FLAG) != 0, fields[i].charsetnr == kBinaryCharset});
    }
    mysql_free_result(meta);
    binds_.resize(n);
    lengths_.resize(n);
    nulls_.resize(n);
    errors_.resize(n);
    for (unsigned i = 0; i < n; ++i) {
      std::memset(&binds_[i], 0, sizeof binds_[i]);
      // No buffer is given, so a fetch reports just each value's length and whether it is NULL.
      // Next then reads every value into a buffer of the right size, with no limit fixed in
      // advance.
      binds_[i].buffer_type = MYSQL_TYPE_STRING;
      binds_[i].length = &lengths_[i];
      binds_[i].is_null = &nulls_[i];
      binds_[i].error = &errors_[i];
    }
    // The vectors must have their final size by now, because the library writes through these
    // pointers on each fetch.
    if (n > 0) mysql_stmt_bind_result(st_, binds_.data());
  }
  ~MyStmtRows() override {
    my_bool ret = 0;
    if (!c_->broken()) {
      // Closing the statement also discards rows not yet read, so no draining loop is needed here.
      c_->Run(ctx_, mysql_stmt_close_start(&ret, st_), [&](int s) { return mysql_stmt_close_cont(&ret, st_, s); });
    }
    // Tested again rather than as an else, because the close driven by Run can itself break the
    // connection.
    if (c_->broken()) mysql_stmt_close(st_);
  }
  const std::vector<Column>& Columns() const override { return columns_; }

  base::Result<bool> Next(std::vector<Value>* row) override {
    if (done_ || columns_.empty()) return false;
    int ret = 0;
    c_->Run(ctx_, mysql_stmt_fetch_start(&ret, st_), [&](int s) { return mysql_stmt_fetch_cont(&ret, st_, s); });
    if (auto err = c_->Interrupted(ctx_)) {
      done_ = true;
      return base::Fail(*err);
    }
    if (ret == MYSQL_NO_DATA) {
      done_ = true;
      return false;
    }
    // 1 is the error code. A truncation result is expected, as the binds have no buffers, and
    // counts as a row.
    if (ret == 1) {
      done_ = true;
      return base::Fail(StmtError(st_));
    }
    if (!row) return true;
    row->clear();
    for (unsigned i = 0; i < columns_.size(); ++i) {
      if (nulls_[i]) {
        row->emplace_back();
        continue;
      }
      // Sized from the length the fetch just reported: a 5-byte value gets a 5-byte buffer.
      std::string buf(lengths_[i], '\0');
      // An empty value needs no second read, and `buf` is already right.
      if (lengths_[i] > 0) {
        MYSQL_BIND b;
        std::memset(&b, 0, sizeof b);
        unsigned long len = 0;
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = buf.data();
        b.buffer_length = buf.size();
        b.length = &len;
        if (mysql_stmt_fetch_column(st_, &b, i, 0) != 0) return base::Fail(StmtError(st_));
      }
      row->push_back(Convert(info_[i], buf.data(), buf.size()));
    }
    return true;
  }

 private:
  MyConn* c_;
  base::Context ctx_;
  MYSQL_STMT* st_;
  std::vector<Column> columns_;
  std::vector<FieldInfo> info_;
  std::vector<MYSQL_BIND> binds_;
  std::vector<unsigned long> lengths_;
  std::vector<my_bool> nulls_;
  std::vector<my_bool> errors_;
  bool done_ = false;
};

// Prepares and runs `sql` with `args`; the statement is closed on failure.
base::Result<MYSQL_STMT*> RunPrepared(MyConn& c, const base::Context& ctx, std::string_view sql,
                                      const std::vector<Value>& args) {
  // On success the caller owns the statement and must close it before the connection is used
  // again.
  MYSQL_STMT* st = mysql_stmt_init(c.handle());
  if (!st) return base::Fail(MysqlError(c.handle()));
  // The error is taken before the close, which would overwrite the handle's own message.
  auto fail = [&](base::Error err) -> base::Result<MYSQL_STMT*> {
    if (!c.broken()) {
      my_bool r = 0;
      c.Run(ctx, mysql_stmt_close_start(&r, st), [&](int s) { return mysql_stmt_close_cont(&r, st, s); });
    }
    if (c.broken()) mysql_stmt_close(st);
    return base::Fail(err);
  };
  int ret = 0;
  c.Run(ctx, mysql_stmt_prepare_start(&ret, st, sql.data(), sql.size()),
        [&](int s) { return mysql_stmt_prepare_cont(&ret, st, s); });
  if (auto err = c.Interrupted(ctx)) return fail(*err);
  if (ret != 0) return fail(StmtError(st));
  // Lives until this function returns, past the execute that reads its buffers.
  Params params(args);
  // Binding reads as many entries as the statement has marks, so a shorter argument list would be
  // read past its end.
  if (mysql_stmt_param_count(st) != args.size()) {
    return fail(base::Error("sql: expected " + std::to_string(mysql_stmt_param_count(st)) + " arguments, got " +
                            std::to_string(args.size())));
  }
  if (!args.empty() && mysql_stmt_bind_param(st, params.binds.data()) != 0) return fail(StmtError(st));
  c.Run(ctx, mysql_stmt_execute_start(&ret, st), [&](int s) { return mysql_stmt_execute_cont(&ret, st, s); });
  if (auto err = c.Interrupted(ctx)) return fail(*err);
  if (ret != 0) return fail(StmtError(st));
  return st;
}

base::Result<std::vector<Value>> MyConn::InSessionZone(const base::Context& ctx, const std::vector<Value>& args) {
  // Works on a copy; arguments that are not date-times with a zone pass through as given.
  std::vector<Value> out = args;
  for (Value& v : out) {
    const Timestamp* t = v.Get<Timestamp>();
    // A floating value is already a wall clock, and the zero date-time names no instant.
    if (t == nullptr || t->floating || t->zero) continue;
    if (t->seconds < 0) {
      return base::Fail(
          "mysql: a date-time with a zone before 1970 has no wall time in the server's zone here; type it without a zone");
    }
    // FROM_UNIXTIME gives the session zone's wall clock of the instant, summer time included.
    char sql[80];
    // Nanoseconds are cut to six digits: 1700000000 s with 5000 ns gives
    // FROM_UNIXTIME(1700000000.000005). The longest number still fits the buffer.
    std::snprintf(sql, sizeof sql, "SELECT CAST(FROM_UNIXTIME(%lld.%06d) AS CHAR)", static_cast<long long>(t->seconds),
                  t->nanos / 1000);
    // Called without arguments, Query takes the text path and so does not come back here.
    auto rows = Query(ctx, sql, {});
    if (!rows) return base::Fail(rows.error());
    std::vector<Value> row;
    auto got = (*rows)->Next(&row);
    if (!got) return base::Fail(got.error());
    // A NULL answer holds no string and ends in the error below rather than being written to the
    // cell.
    const std::string* wall = *got && row.size() == 1 ? row[0].Get<std::string>() : nullptr;
    if (wall == nullptr) return base::Fail("mysql: the server cannot show this date-time in its zone");
    v = Value(*wall);
    // Reads to the end, so the connection is free for the next conversion or the statement itself.
    while (*got) {
      got = (*rows)->Next(nullptr);
      if (!got) return base::Fail(got.error());
    }
  }
  return out;
}

base::Result<std::unique_ptr<Rows>> MyConn::Query(const base::Context& ctx, std::string_view sql,
                                                  const std::vector<Value>& given) {
  // Nothing has been sent yet, so the connection stays usable.
  if (auto err = ctx.Err()) return base::Fail(*err);
  // An empty argument list chooses the text protocol, anything else a prepared statement.
  if (!given.empty()) {
    auto args = InSessionZone(ctx, given);
    if (!args) return base::Fail(args.error());
    auto st = RunPrepared(*this, ctx, sql, *args);
    if (!st) return base::Fail(st.error());
    MYSQL_RES* meta = mysql_stmt_result_metadata(*st);
    // No metadata means the statement has no result set; it has already run by this point.
    if (!meta) {
      my_bool r = 0;
      Run(ctx, mysql_stmt_close_start(&r, *st), [&](int s) { return mysql_stmt_close_cont(&r, *st, s); });
      return base::Fail("sql: the statement returns no rows");
    }
    return std::unique_ptr<Rows>(new MyStmtRows(this, ctx, *st, meta));
  }
  int ret = 0;
  Run(ctx, mysql_real_query_start(&ret, m_, sql.data(), sql.size()),
      [&](int s) { return mysql_real_query_cont(&ret, m_, s); });
  if (auto err = Interrupted(ctx)) return base::Fail(*err);
  if (ret != 0) return base::Fail(MysqlError(m_));
  // Rows are streamed rather than stored, so a large result does not fill memory, but they must be
  // read or discarded before the next statement.
  MYSQL_RES* res = mysql_use_result(m_);
  if (!res) {
    // Null means either a failure or a statement without a result set; the error number decides.
    if (mysql_errno(m_) != 0) return base::Fail(MysqlError(m_));
    // A statement without rows sent as a read (SHOW of nothing): an empty result.
    static const std::vector<Column> none;
    struct Empty : Rows {
      const std::vector<Column>& Columns() const override { return none; }
      base::Result<bool> Next(std::vector<Value>*) override { return false; }
    };
    return std::unique_ptr<Rows>(new Empty());
  }
  return std::unique_ptr<Rows>(new MyTextRows(this, ctx, res));
}

base::Result<std::int64_t> MyConn::Exec(const base::Context& ctx, std::string_view sql,
                                        const std::vector<Value>& given) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  // Cleared first, so a failed Exec does not leave the previous statement's count behind.
  matched_.reset();
  if (!given.empty()) {
    auto args = InSessionZone(ctx, given);
    if (!args) return base::Fail(args.error());
    auto st = RunPrepared(*this, ctx, sql, *args);
    if (!st) return base::Fail(st.error());
    std::int64_t n = static_cast<std::int64_t>(mysql_stmt_affected_rows(*st));
    // Read before the statement is closed, because later calls on the connection may replace this
    // text.
    matched_ = ParseMatched(mysql_info(m_));
    my_bool r = 0;
    Run(ctx, mysql_stmt_close_start(&r, *st), [&](int s) { return mysql_stmt_close_cont(&r, *st, s); });
    if (broken_) mysql_stmt_close(*st);
    // The library reports an unavailable count as all bits set, which turns into -1 here and is
    // returned as 0.
    return n < 0 ? 0 : n;
  }
  int ret = 0;
  Run(ctx, mysql_real_query_start(&ret, m_, sql.data(), sql.size()),
      [&](int s) { return mysql_real_query_cont(&ret, m_, s); });
  if (auto err = Interrupted(ctx)) return base::Fail(*err);
  if (ret != 0) return base::Fail(MysqlError(m_));
  if (mysql_field_count(m_) > 0) {
    // A statement that returns rows run as a change: read them away.
    MYSQL_RES* res = mysql_use_result(m_);
    if (res) {
      // Nothing is fetched here: the destructor at the end of this block reads the rows away.
      MyTextRows rows(this, ctx, res);
    }
    // The destructor cannot return an error, so an interruption while draining is picked up here.
    if (auto err = Interrupted(ctx)) return base::Fail(*err);
    return 0;
  }
  std::int64_t n = static_cast<std::int64_t>(mysql_affected_rows(m_));
  matched_ = ParseMatched(mysql_info(m_));
  return n < 0 ? 0 : n;
}

}  // namespace

// Each failure after the MyConn is made closes the handle through its destructor.
base::Result<std::unique_ptr<Conn>> OpenMysql(const base::Context& ctx, const Spec& spec) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  Options o;
  o.host = spec.host;
  o.port = static_cast<unsigned>(EffectivePort(spec));
  o.user = spec.user;
  o.password = spec.password;
  o.database = spec.database;
  long long secs = 10;
  // Text that is no number, zero or a negative value leaves the default of 10 seconds.
  if (ParseDecimalInt(spec.Option("dialTimeoutSecs", "10"), secs) && secs > 0) o.dial_timeout = static_cast<unsigned>(secs);
  o.tls = spec.Option("tls", "false");
  MYSQL* m = mysql_init(nullptr);
  if (!m) return base::Fail("mysql: out of memory");
  ApplyOptions(m, o, true);
  auto conn = std::make_unique<MyConn>(m, o);
  MYSQL* ret = nullptr;
  // While this is set, an ended context gives up at once, with no kill and no grace.
  conn->set_connecting(true);
  // Null connects without a default database.
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  conn->Run(ctx,
            mysql_real_connect_start(&ret, m, o.host.c_str(), o.user.c_str(), o.password.c_str(), db, o.port, nullptr,
                                     0),
            [&](int s) { return mysql_real_connect_cont(&ret, m, s); });
  conn->set_connecting(false);
  // The context's own error is preferred, so a time-out or cancel is not reported as a plain
  // connect failure.
  if (ctx.Err() || conn->broken()) return base::Fail(ctx.Err() ? *ctx.Err() : base::Error("mysql: connect failed"));
  // The attempt finished but was refused, for example over a wrong password; the reason is read
  // while the handle is still open.
  if (!ret) return base::Fail(MysqlError(m));
  // The session keeps the zone the server gives every new connection, so TIMESTAMP text is
  // read and shown as the server's own clients read and show it.
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace quillo::dbconn
