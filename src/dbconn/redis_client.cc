/*
 * Speaks the Redis protocol over a stream and shares the connections through a pool.
 * RedisConn::Dial connects, authenticates and selects the database; after that each Do writes one
 * encoded command and reads exactly one reply, so replies stay matched to commands. RedisClient
 * borrows a connection for a command or a callback and, on release, says whether it may be reused.
 * A connection whose exchange failed is not reused, since unread bytes could be taken for the next
 * reply.
 */
#include "dbconn/redis_client.h"

#include <charconv>

namespace quillo::dbconn {

namespace {

// The outermost reply has depth 0, so depth 32 is still read and 33 is refused. This bounds the
// recursion of ReadReply.
constexpr int kMaxDepth = 32;
constexpr std::int64_t kMaxBulk = 512LL * 1024 * 1024;  // Redis' own limit for one value
// Counts the direct elements of one array; a nested array is checked against the limit by itself.
constexpr std::int64_t kMaxElements = 64LL * 1024 * 1024;
// Status, error, integer and length lines are short; a server's longest error texts (a
// script's) stay far below this.
constexpr std::size_t kMaxLine = 64 * 1024;

const base::Error kClientClosed("redis: client is closed");

// Builds a command as an array of bulk strings: {"SELECT", "2"} becomes *2, $6, SELECT, $1, 2,
// each ended by CRLF. Lengths count bytes, so an argument may itself hold spaces, CRLF or NUL
// without quoting.
std::string Encode(const std::vector<std::string>& argv) {
  std::string out = "*" + std::to_string(argv.size()) + "\r\n";
  for (const auto& a : argv) {
    out += "$" + std::to_string(a.size()) + "\r\n";
    out += a;
    out += "\r\n";
  }
  return out;
}

// Succeeds only if the whole text is a number: an empty text, "12x" and a value beyond 64 bits
// fail. For "12x" `out` has already become 12, so it must not be used after a false.
bool ParseInt(std::string_view s, std::int64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::chrono::milliseconds Ms(std::chrono::seconds s) { return std::chrono::duration_cast<std::chrono::milliseconds>(s); }

}  // namespace

base::Json RedisReply::ToJson() const {
  switch (type) {
    case Type::kNil:
      return nullptr;
    case Type::kInteger:
      return integer;
    case Type::kArray: {
      base::Json out = base::Json::array();
      for (const auto& e : elements) out.push_back(e.ToJson());
      return out;
    }
    // Status, error and bulk replies all become plain strings, so an error inside an array can no
    // longer be told from a value.
    default:
      return str;
  }
}

base::Result<std::unique_ptr<RedisConn>> RedisConn::Dial(const base::Context& ctx, const RedisOptions& opts) {
  std::unique_ptr<RedisConn> c(new RedisConn(opts));
  TlsSettings tls;
  tls.enabled = opts.tls;
  tls.server_name = opts.host;
  if (auto st = c->stream_.Connect(ctx, opts.host, opts.port, tls, Ms(opts.dial_timeout)); !st) {
    return base::Fail(st.error());
  }
  // AUTH comes before SELECT because a server that demands a login refuses other commands until
  // then. With a user name the command has two arguments, without one just the password.
  if (!opts.password.empty() || !opts.username.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    if (!opts.username.empty()) auth.push_back(opts.username);
    auth.push_back(opts.password);
    if (auto r = c->Do(ctx, auth); !r) return base::Fail(r.error());
  }
  // A new connection starts on database 0, so the round trip is saved there.
  if (opts.db != 0) {
    if (auto r = c->Do(ctx, {"SELECT", std::to_string(opts.db)}); !r) return base::Fail(r.error());
  }
  return c;
}

base::Result<RedisReply> RedisConn::Do(const base::Context& ctx, const std::vector<std::string>& argv) {
  if (auto st = stream_.Write(ctx, Encode(argv), Ms(opts_.read_timeout)); !st) return base::Fail(st.error());
  // Set anew for each command, after the write; ReadReply and its nested calls all read under
  // these limits.
  stream_.SetReadLimits(ctx, Ms(opts_.read_timeout));
  auto reply = ReadReply(0);
  if (!reply) return reply;
  // Only an error as the whole reply fails the call. Errors among an array's elements stay in the
  // result for the caller to find.
  if (reply->type == RedisReply::Type::kError) return base::Fail(reply->str);
  return reply;
}

base::Result<RedisReply> RedisConn::ReadReply(int depth) {
  if (depth > kMaxDepth) return base::Fail("redis: reply nested too deeply");
  auto line = stream_.ReadLine(kMaxLine);
  if (!line) return base::Fail(base::Error::Wrap("redis: reply", line.error()));
  // Must precede the substr below, which throws on an empty string.
  if (line->empty()) return base::Fail("redis: empty reply line");
  RedisReply r;
  // Points into `line`, so it is copied into r.str before returning.
  std::string_view body = std::string_view(*line).substr(1);
  std::int64_t n = 0;
  switch ((*line)[0]) {
    case '+':
      r.type = RedisReply::Type::kStatus;
      r.str = body;
      return r;
    case '-':
      r.type = RedisReply::Type::kError;
      r.str = body;
      return r;
    case ':':
      if (!ParseInt(body, n)) return base::Fail("redis: bad integer reply");
      r.type = RedisReply::Type::kInteger;
      r.integer = n;
      return r;
    case '$': {
      if (!ParseInt(body, n) || n < -1) return base::Fail("redis: bad bulk length");
      if (n > kMaxBulk) {
        return base::Fail("redis: bulk length " + std::to_string(n) + " exceeds " + std::to_string(kMaxBulk));
      }
      // Length -1 is the protocol's null: neither data nor a closing CRLF follows. An empty string
      // has length 0 and goes on below, since its CRLF must still be consumed.
      if (n == -1) return r;
      r.type = RedisReply::Type::kBulk;
      if (auto st = stream_.ReadAppend(r.str, static_cast<std::size_t>(n)); !st) return base::Fail(st.error());
      char crlf[2];
      if (auto st = stream_.ReadExact(crlf, 2); !st) return base::Fail(st.error());
      return r;
    }
    case '*': {
      if (!ParseInt(body, n) || n < -1) return base::Fail("redis: bad array length");
      if (n > kMaxElements) {
        return base::Fail("redis: array length " + std::to_string(n) + " exceeds " + std::to_string(kMaxElements));
      }
      if (n == -1) return r;
      r.type = RedisReply::Type::kArray;
      // The elements follow as complete replies of any type: *2, :1, $-1 gives the integer 1 and a
      // null. A failed element fails the whole reply and leaves the rest unread.
      for (std::int64_t i = 0; i < n; ++i) {
        auto e = ReadReply(depth + 1);
        if (!e) return e;
        r.elements.push_back(std::move(*e));
      }
      return r;
    }
    default:
      return base::Fail("redis: unknown reply type " + std::string(1, (*line)[0]));
  }
}

std::shared_ptr<RedisClient> RedisClient::Make(RedisOptions opts) {
  return std::shared_ptr<RedisClient>(new RedisClient(std::move(opts)));
}

// The connector holds `this` and reads opts_ at every dial, and the settings read opts_.pool_size,
// so opts_ must be initialised before conns_ and outlast its dials.
RedisClient::RedisClient(RedisOptions opts)
    : opts_(std::move(opts)),
      conns_([this](const base::Context& ctx) { return RedisConn::Dial(ctx, opts_); },
             PoolSettings{.max_open = opts_.pool_size,
                          .max_idle = opts_.pool_size,
                          .max_idle_time = std::chrono::seconds(0),
                          .max_lifetime = std::chrono::seconds(0)},
             kClientClosed) {}

base::Result<RedisReply> RedisClient::Do(const base::Context& ctx, const std::vector<std::string>& argv) {
  auto c = conns_.Acquire(ctx);
  if (!c) return base::Fail(c.error());
  auto r = c->conn->Do(ctx, argv);
  // An error reply counts as a failure here too, so its connection is not reused.
  conns_.Release(std::move(*c), r.has_value());
  return r;
}

base::Status RedisClient::WithDB(const base::Context& ctx, int db,
                                 const std::function<base::Status(RedisConn&)>& fn) {
  auto c = conns_.Acquire(ctx);
  if (!c) return base::Fail(c.error());
  // With the client on database 0 and `db` 3, this sends SELECT 3, runs `fn`, then sends SELECT 0.
  // If both are equal nothing is sent, and `fn` must itself leave the selected database as it
  // found it.
  bool switched = db != opts_.db;
  if (switched) {
    if (auto r = c->conn->Do(ctx, {"SELECT", std::to_string(db)}); !r) {
      conns_.Release(std::move(*c), false);
      return base::Fail(r.error());
    }
  }
  auto st = fn(*c->conn);
  bool healthy = st.has_value();
  if (healthy && switched) {
    // Back on the client's own database before anyone else may use the connection.
    healthy = c->conn->Do(ctx, {"SELECT", std::to_string(opts_.db)}).has_value();
  }
  conns_.Release(std::move(*c), healthy);
  // The caller gets the result of `fn` even if switching back failed; that failure only costs the
  // connection.
  return st;
}

base::Result<RedisReply> RedisClient::DoOnce(const base::Context& ctx, const std::vector<std::string>& argv) {
  auto c = conns_.Acquire(ctx);
  if (!c) return base::Fail(c.error());
  auto r = c->conn->Do(ctx, argv);
  // Given up whatever the result, so session state left by the command cannot reach a later
  // borrower.
  conns_.Release(std::move(*c), false);
  return r;
}

base::Status RedisClient::Close() {
  conns_.Close();
  return base::Ok();
}

}  // namespace quillo::dbconn
