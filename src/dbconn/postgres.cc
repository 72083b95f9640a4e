#include "dbconn/postgres.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "dbconn/pg_cancel.h"
#include "dbconn/wait.h"

namespace quillo::dbconn {

namespace {

// How long the server gets, once the time-out or a cancel has passed, to stop the statement
// and answer before the connection is dropped: a call ends about a second past its limit,
// whatever the link does.
constexpr auto kCancelGrace = std::chrono::milliseconds(1000);

// COPY with the client's end (FROM STDIN, TO STDOUT) waits for a data stream the workbench
// has no way to give or show; it is ended at once instead of holding the connection.
const base::Error kCopyRefused(
    "COPY FROM STDIN and COPY TO STDOUT are not supported here; use INSERT or SELECT, or COPY with a server file");

std::string Trimmed(const char* msg) {
  std::string s = msg ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

base::Error ResultError(const PGresult* res) {
  const char* sev = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* msg = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* code = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (!msg) return base::Error(Trimmed(PQresultErrorMessage(res)));
  std::string text = std::string(sev ? sev : "ERROR") + ": " + msg;
  if (code) text += std::string(" (SQLSTATE ") + code + ")";
  return base::Error(text);
}

enum Oid : unsigned {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kFloat4 = 700, kFloat8 = 701,
  kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700,
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Value Convert(unsigned oid, const char* p, int len) {
  std::string_view s(p, static_cast<std::size_t>(len));
  switch (oid) {
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid:
      return Value(static_cast<std::int64_t>(std::strtoll(p, nullptr, 10)));
    case kFloat4:
    case kFloat8:
      return Value(std::strtod(p, nullptr));
    case kBool:
      return Value(s == "t");
    case kNumeric:
      return Value(Formatted{std::string(s)});
    case kBytea: {
      if (s.size() >= 2 && s[0] == '\\' && s[1] == 'x') {
        std::string out;
        out.reserve((s.size() - 2) / 2);
        for (std::size_t i = 2; i + 1 < s.size(); i += 2) {
          out += static_cast<char>(HexDigit(s[i]) * 16 + HexDigit(s[i + 1]));
        }
        return Value(Bytes{std::move(out)});
      }
      return Value(Bytes{std::string(s)});
    }
    case kDate:
    case kTimestamp:
    case kTimestampTz: {
      Timestamp t;
      if (ParseTimestamp(s, t)) return Value(t);
      return Value(std::string(s));  // infinity and dates outside the common era
    }
    default:
      return Value(std::string(s));
  }
}

class PgConn : public Conn {
 public:
  explicit PgConn(PGconn* c) : c_(c) {}
  ~PgConn() override { PQfinish(c_); }

  base::Result<std::unique_ptr<Rows>> Query(const base::Context& ctx, std::string_view sql,
                                            const std::vector<Value>& args) override;
  base::Result<std::int64_t> Exec(const base::Context& ctx, std::string_view sql,
                                  const std::vector<Value>& args) override;
  base::Status Ping(const base::Context& ctx) override {
    auto n = Exec(ctx, "SELECT 1", {});
    if (!n) return base::Fail(n.error());
    return base::Ok();
  }
  // A connection that sent a cancel request is not reused: a request still on its way could
  // stop the next statement instead.
  bool Broken() const override { return broken_ || cancel_issued_ || PQstatus(c_) != CONNECTION_OK; }

  // Sends one statement; single-row mode when `stream`.
  base::Status Send(const base::Context& ctx, std::string_view sql, const std::vector<Value>& args, bool stream);
  // The next result of the running statement (null at its end), waiting under `ctx`. When the
  // context ends, a cancel request goes to the server and the rest is drained.
  PGresult* NextResult(const base::Context& ctx);
  // Reads and drops what is left of the running statement.
  void Drain(const base::Context& ctx) {
    while (PGresult* r = NextResult(ctx)) PQclear(r);
  }
  // The context's error when it ended the statement, else `err`.
  base::Error Outcome(const base::Context& ctx, base::Error err) const {
    if (cancelled_ && ctx.Err()) return *ctx.Err();
    if (copy_refused_) return kCopyRefused;
    return err;
  }

 private:
  base::Status Flush(const base::Context& ctx);
  // Waits until a result can be taken without blocking; false when the connection was lost.
  bool AwaitResult(const base::Context& ctx);
  // Asks the server to stop the running statement; what is left is then read for a grace.
  void Cancel();
  // After Cancel: waits until the server has sent more, stepping the cancel request
  // meanwhile; false once the grace is over (the connection is then broken).
  bool AwaitAfterCancel();
  // Ends a COPY the server started with the client's end; false when the connection was lost.
  bool RefuseCopy(const base::Context& ctx, ExecStatusType st);

  PGconn* c_;
  bool broken_ = false;
  bool cancelled_ = false;
  bool cancel_issued_ = false;
  bool copy_refused_ = false;
  std::chrono::steady_clock::time_point drain_until_{};
  std::unique_ptr<PgCancelRequest> cancel_;
};

base::Status PgConn::Flush(const base::Context& ctx) {
  for (;;) {
    int rc = PQflush(c_);
    if (rc == 0) return base::Ok();
    if (rc < 0) {
      broken_ = true;
      return base::Fail(Trimmed(PQerrorMessage(c_)));
    }
    auto w = WaitFd(ctx, PQsocket(c_), POLLIN | POLLOUT, std::chrono::milliseconds(-1));
    if (w == WaitResult::kDone) {
      broken_ = true;
      return base::Fail(*ctx.Err());
    }
    if (PQconsumeInput(c_) == 0) {
      broken_ = true;
      return base::Fail(Trimmed(PQerrorMessage(c_)));
    }
  }
}

base::Status PgConn::Send(const base::Context& ctx, std::string_view sql, const std::vector<Value>& args,
                          bool stream) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  cancelled_ = false;
  copy_refused_ = false;
  // libpq takes the statement as a C string: a NUL would cut it short.
  if (sql.find('\0') != std::string_view::npos) return base::Fail("the statement holds a NUL byte");
  std::vector<std::string> texts(args.size());
  std::vector<const char*> values(args.size());
  std::vector<int> lengths(args.size()), formats(args.size());
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i].IsNull()) {
      values[i] = nullptr;
      continue;
    }
    // Byte strings go in binary form, whole; PostgreSQL text cannot hold a NUL at all.
    const Bytes* bytes = args[i].Get<Bytes>();
    texts[i] = bytes ? bytes->data : ValueText(args[i]);
    if (!bytes && texts[i].find('\0') != std::string::npos) {
      return base::Fail("argument " + std::to_string(i + 1) + " holds a NUL byte, which PostgreSQL text cannot hold");
    }
    values[i] = texts[i].c_str();
    lengths[i] = static_cast<int>(texts[i].size());
    formats[i] = bytes ? 1 : 0;
  }
  std::string text(sql);
  if (!PQsendQueryParams(c_, text.c_str(), static_cast<int>(args.size()), nullptr, values.data(), lengths.data(),
                         formats.data(), 0)) {
    broken_ = PQstatus(c_) != CONNECTION_OK;
    return base::Fail(Trimmed(PQerrorMessage(c_)));
  }
  if (stream) PQsetSingleRowMode(c_);
  return Flush(ctx);
}

void PgConn::Cancel() {
  cancelled_ = cancel_issued_ = true;
  drain_until_ = std::chrono::steady_clock::now() + kCancelGrace;
  cancel_ = PgCancelRequest::Start(c_);
}

bool PgConn::AwaitAfterCancel() {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(drain_until_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{PQsocket(c_), POLLIN, 0}, {-1, 0, 0}};
    if (cancel_) fds[1] = {cancel_->fd(), cancel_->events(), 0};
    int rc = ::poll(fds, cancel_ ? 2 : 1, static_cast<int>(left.count()) + 1);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    if (cancel_ && fds[1].revents != 0 && cancel_->Step(fds[1].revents)) cancel_.reset();
    if (fds[0].revents != 0) return true;
  }
  cancel_.reset();
  broken_ = true;
  return false;
}

bool PgConn::AwaitResult(const base::Context& ctx) {
  while (PQisBusy(c_)) {
    if (cancelled_) {
      if (!AwaitAfterCancel()) return false;
    } else {
      auto w = WaitFd(ctx, PQsocket(c_), POLLIN, std::chrono::milliseconds(-1));
      if (w == WaitResult::kDone) {
        // Ask the server to stop the statement, then read to its end.
        Cancel();
        continue;
      }
      if (w == WaitResult::kError) {
        broken_ = true;
        return false;
      }
    }
    if (PQconsumeInput(c_) == 0) {
      broken_ = true;
      return false;
    }
  }
  return true;
}

bool PgConn::RefuseCopy(const base::Context& ctx, ExecStatusType st) {
  copy_refused_ = true;
  if (st == PGRES_COPY_IN) {
    // The server ends the COPY with an error of its own and keeps the connection usable.
    int rc;
    while ((rc = PQputCopyEnd(c_, kCopyRefused.message().c_str())) == 0) {
      if (!Flush(ctx)) return false;
    }
    return rc > 0 && Flush(ctx);
  }
  if (st != PGRES_COPY_OUT) return false;  // COPY BOTH: a replication stream
  // The rows already on their way are read and dropped while the server stops sending.
  if (!cancelled_) Cancel();
  for (;;) {
    char* buf = nullptr;
    int n = PQgetCopyData(c_, &buf, 1);
    if (buf) PQfreemem(buf);
    if (n > 0) continue;
    if (n == -1) return true;
    if (n < -1) return false;
    if (!AwaitAfterCancel() || PQconsumeInput(c_) == 0) return false;
  }
}

PGresult* PgConn::NextResult(const base::Context& ctx) {
  for (;;) {
    if (!AwaitResult(ctx)) return nullptr;
    PGresult* r = PQgetResult(c_);
    if (!r) return nullptr;
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COPY_IN && st != PGRES_COPY_OUT && st != PGRES_COPY_BOTH) return r;
    // A COPY result repeats until the copy is ended: taking it again would never finish.
    PQclear(r);
    if (!RefuseCopy(ctx, st)) {
      broken_ = true;
      return nullptr;
    }
  }
}

class PgRows : public Rows {
 public:
  PgRows(PgConn* conn, const base::Context& ctx, PGresult* first) : conn_(conn), ctx_(ctx), pending_(first) {
    int n = PQnfields(first);
    for (int i = 0; i < n; ++i) {
      unsigned oid = PQftype(first, i);
      oids_.push_back(oid);
      columns_.push_back({PQfname(first, i), PostgresTypeName(oid)});
    }
  }
  ~PgRows() override {
    if (pending_) PQclear(pending_);
    if (!done_) conn_->Drain(ctx_);
  }
  const std::vector<Column>& Columns() const override { return columns_; }

  base::Result<bool> Next(std::vector<Value>* row) override {
    for (;;) {
      if (done_) return false;
      PGresult* r = pending_ ? pending_ : conn_->NextResult(ctx_);
      pending_ = nullptr;
      if (!r) {
        done_ = true;
        if (error_) return base::Fail(conn_->Outcome(ctx_, *error_));
        if (conn_->Broken()) return base::Fail(conn_->Outcome(ctx_, base::Error("unexpected end of the result")));
        return false;
      }
      ExecStatusType st = PQresultStatus(r);
      if (st == PGRES_SINGLE_TUPLE) {
        if (row) {
          row->clear();
          for (int i = 0; i < static_cast<int>(oids_.size()); ++i) {
            if (PQgetisnull(r, 0, i)) {
              row->emplace_back();
            } else {
              row->push_back(Convert(oids_[i], PQgetvalue(r, 0, i), PQgetlength(r, 0, i)));
            }
          }
        }
        PQclear(r);
        return true;
      }
      if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK && !error_) error_ = ResultError(r);
      PQclear(r);
    }
  }

 private:
  PgConn* conn_;
  base::Context ctx_;
  PGresult* pending_;
  std::vector<unsigned> oids_;
  std::vector<Column> columns_;
  std::optional<base::Error> error_;
  bool done_ = false;
};

base::Result<std::unique_ptr<Rows>> PgConn::Query(const base::Context& ctx, std::string_view sql,
                                                  const std::vector<Value>& args) {
  if (auto st = Send(ctx, sql, args, true); !st) return base::Fail(st.error());
  PGresult* first = NextResult(ctx);
  if (!first) return base::Fail(Outcome(ctx, base::Error(Trimmed(PQerrorMessage(c_)))));
  ExecStatusType st = PQresultStatus(first);
  if ((st != PGRES_SINGLE_TUPLE && st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) || copy_refused_) {
    base::Error err = ResultError(first);
    PQclear(first);
    Drain(ctx);
    return base::Fail(Outcome(ctx, err));
  }
  return std::unique_ptr<Rows>(new PgRows(this, ctx, first));
}

base::Result<std::int64_t> PgConn::Exec(const base::Context& ctx, std::string_view sql,
                                        const std::vector<Value>& args) {
  if (auto st = Send(ctx, sql, args, false); !st) return base::Fail(st.error());
  std::int64_t affected = 0;
  std::optional<base::Error> error;
  while (PGresult* r = NextResult(ctx)) {
    ExecStatusType st = PQresultStatus(r);
    if (st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK) {
      affected = std::strtoll(PQcmdTuples(r), nullptr, 10);
    } else if (!error) {
      error = ResultError(r);
    }
    PQclear(r);
  }
  if (cancelled_ && ctx.Err()) return base::Fail(*ctx.Err());
  if (copy_refused_) return base::Fail(kCopyRefused);
  if (error) return base::Fail(*error);
  if (broken_) return base::Fail(Trimmed(PQerrorMessage(c_)));
  return affected;
}

}  // namespace

std::string PostgresTypeName(unsigned oid) {
  static const std::unordered_map<unsigned, const char*> names = {
      {16, "BOOL"},        {17, "BYTEA"},      {18, "CHAR"},        {19, "NAME"},       {20, "INT8"},
      {21, "INT2"},        {23, "INT4"},       {24, "REGPROC"},     {25, "TEXT"},       {26, "OID"},
      {114, "JSON"},       {142, "XML"},       {199, "_JSON"},      {650, "CIDR"},      {700, "FLOAT4"},
      {701, "FLOAT8"},     {705, "UNKNOWN"},   {790, "MONEY"},      {829, "MACADDR"},   {869, "INET"},
      {1000, "_BOOL"},     {1001, "_BYTEA"},   {1005, "_INT2"},     {1007, "_INT4"},    {1009, "_TEXT"},
      {1015, "_VARCHAR"},  {1016, "_INT8"},    {1021, "_FLOAT4"},   {1022, "_FLOAT8"},  {1042, "BPCHAR"},
      {1043, "VARCHAR"},   {1082, "DATE"},     {1083, "TIME"},      {1114, "TIMESTAMP"}, {1115, "_TIMESTAMP"},
      {1182, "_DATE"},     {1184, "TIMESTAMPTZ"}, {1185, "_TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1231, "_NUMERIC"},
      {1266, "TIMETZ"},    {1560, "BIT"},      {1562, "VARBIT"},    {1700, "NUMERIC"},  {2249, "RECORD"},
      {2950, "UUID"},      {2951, "_UUID"},    {3614, "TSVECTOR"},  {3802, "JSONB"},    {3807, "_JSONB"},
      {3904, "INT4RANGE"}, {3926, "INT8RANGE"}, {12, "_ACLITEM"},
  };
  auto it = names.find(oid);
  return it == names.end() ? "" : it->second;
}

base::Result<std::unique_ptr<Conn>> OpenPostgres(const base::Context& ctx, const Spec& spec) {
  std::string port = std::to_string(EffectivePort(spec));
  std::string sslmode = spec.Option("sslmode", "prefer");
  // The fields go to libpq as they are, never through a text it would have to parse.
  // DateStyle ISO for the session, whatever the server or role sets: dates are read in that form.
  std::vector<const char*> keys = {"host", "port", "user", "password", "application_name", "sslmode",
                                   "client_encoding", "options"};
  std::vector<const char*> vals = {spec.host.c_str(), port.c_str(), spec.user.c_str(), spec.password.c_str(),
                                   "quillo", sslmode.c_str(), "UTF8", "-c DateStyle=ISO"};
  if (!spec.database.empty()) {
    keys.push_back("dbname");
    vals.push_back(spec.database.c_str());
  }
  keys.push_back(nullptr);
  vals.push_back(nullptr);
  PGconn* c = PQconnectStartParams(keys.data(), vals.data(), 0);
  if (!c) return base::Fail("postgres: out of memory");
  if (PQstatus(c) == CONNECTION_BAD) {
    std::string msg = Trimmed(PQerrorMessage(c));
    PQfinish(c);
    return base::Fail(msg);
  }
  PostgresPollingStatusType poll_status = PGRES_POLLING_WRITING;
  for (;;) {
    if (poll_status == PGRES_POLLING_OK) break;
    if (poll_status == PGRES_POLLING_FAILED) {
      std::string msg = Trimmed(PQerrorMessage(c));
      PQfinish(c);
      return base::Fail(msg);
    }
    short events = poll_status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    auto w = WaitFd(ctx, PQsocket(c), events, std::chrono::milliseconds(-1));
    if (w == WaitResult::kDone) {
      PQfinish(c);
      return base::Fail(*ctx.Err());
    }
    poll_status = PQconnectPoll(c);
  }
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);  // notices are not errors; keep stderr quiet
  if (PQsetnonblocking(c, 1) != 0) {
    std::string msg = Trimmed(PQerrorMessage(c));
    PQfinish(c);
    return base::Fail(msg);
  }
  return std::unique_ptr<Conn>(new PgConn(c));
}

}  // namespace quillo::dbconn
