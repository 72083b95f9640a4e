// Redis browsing (databases, scan steps, values by type with caps) and the assistant's
// command runner with its refusals.
#include <cstdlib>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "dbconn/dialect.h"
#include "dbconn/manager.h"
#include "dbconn/redis_client.h"

namespace quillo::dbconn {

namespace {

// Largest number of bytes of a string value that is read. GETRANGE takes inclusive offsets, so the
// range asked for is 0 to 9999; a string of exactly 10000 bytes is complete, one of 10001 is
// marked truncated.
constexpr std::size_t kStringCap = 10000;
// Most elements gathered from a list, set, sorted set, hash or stream. It also serves as the COUNT
// hint of the scans, and as the inclusive end 999 in LRANGE and ZRANGE.
constexpr std::int64_t kItemCap = 1000;
// Scan steps taken at most to gather one capped value; SSCAN and HSCAN return a few hundred
// items a step, so this stays far above what the cap needs.
constexpr int kMaxScanSteps = 10000;

// Names must be entered in upper case, because RedisCommand upper-cases the command before looking
// it up. The entries fall into three groups: commands that change the connection's own state,
// commands that act on the server or its data as a whole, and commands that can wait for a long
// time.
const std::unordered_set<std::string>& Blocked() {
  static const std::unordered_set<std::string> blocked = {
      "SELECT",   "AUTH",    "QUIT",       "RESET",    "SHUTDOWN", "SWAPDB", "DEBUG",      "FLUSHALL",
      "FLUSHDB",  "MIGRATE", "RESTORE",    "REPLICAOF", "SLAVEOF", "SCRIPT", "CLUSTER",    "WAIT",
      "BLPOP",    "BRPOP",   "BRPOPLPUSH", "BZPOPMIN", "BZPOPMAX", "BLMOVE", "XREAD",      "XREADGROUP"};
  return blocked;
}

// Command -> its read-only subcommands (empty: read-only with any).
const std::unordered_map<std::string, std::set<std::string>>& ReadOnlyTable() {
  static const std::unordered_map<std::string, std::set<std::string>> table = [] {
    std::unordered_map<std::string, std::set<std::string>> t;
    for (const char* c :
         {"GET",    "GETRANGE", "MGET",   "STRLEN",      "HGET",   "HGETALL", "HKEYS",  "HVALS",     "HLEN",
          "HMGET",  "HSCAN",    "LRANGE", "LLEN",        "LINDEX", "LPOS",    "SCARD",  "SMEMBERS",  "SISMEMBER",
          "SSCAN",  "SRANDMEMBER", "ZRANGE", "ZCARD",    "ZSCORE", "ZRANK",   "ZCOUNT", "ZSCAN",     "ZREVRANGE",
          "TYPE",   "TTL",      "PTTL",   "EXISTS",      "SCAN",   "DBSIZE",  "PING",   "ECHO",      "INFO",
          "TIME",   "LOLWUT",   "RANDOMKEY", "OBJECT",   "XLEN",   "XRANGE",  "XREVRANGE", "XINFO"}) {
      // An empty set means that any subcommand is acceptable, so a command with writing
      // subcommands must not go in this list. It belongs below with its harmless subcommands
      // named, as CONFIG is with GET alone.
      t[c] = {};
    }
    t["MEMORY"] = {"USAGE", "STATS"};
    t["CONFIG"] = {"GET"};
    t["COMMAND"] = {"COUNT", "INFO", "DOCS"};
    t["CLIENT"] = {"ID", "GETNAME", "LIST", "INFO"};
    return t;
  }();
  return table;
}

std::string FirstToken(std::string_view s) {
  s = base::TrimSpace(s);
  // Without any white space `end` is npos and substr returns the whole text. For "  get key" the
  // result is "get".
  std::size_t end = s.find_first_of(" \t\r\n\v\f");
  return std::string(s.substr(0, end));
}

// Gives one text for each element, in place, even where an element carries no text. Callers that
// walk the result in pairs rely on positions not shifting.
std::vector<std::string> Texts(const RedisReply& r) {
  std::vector<std::string> out;
  for (const auto& e : r.elements) out.push_back(e.str);
  return out;
}

// Lets a failed or oddly typed reply count as "unknown", so that a secondary figure such as a TTL
// or a length does not fail the whole read.
std::int64_t IntegerOr(const base::Result<RedisReply>& r, std::int64_t fallback) {
  if (!r || r->type != RedisReply::Type::kInteger) return fallback;
  return r->integer;
}

// Walks SSCAN/HSCAN, handing over items of `per_item` texts until `add` says enough.
void ScanCollect(const base::Context& ctx, RedisConn& conn, const std::string& cmd, const std::string& key,
                 std::size_t per_item, const std::function<bool(const std::vector<std::string>&)>& add) {
  // The cursor stays text and is sent back exactly as received. "0" both starts a scan and marks
  // its end, hence the loop tests it only after a reply.
  std::string cursor = "0";
  for (int step = 0; step < kMaxScanSteps; ++step) {
    auto r = conn.Do(ctx, {cmd, key, cursor, "COUNT", std::to_string(kItemCap)});
    // An error ends the walk silently; items already handed over stay with the caller, who
    // compares their number with the size the server reports.
    if (!r || r->elements.size() != 2) return;
    cursor = r->elements[0].str;
    auto items = Texts(r->elements[1]);
    // An incomplete group at the end is dropped: with five texts and per_item 2, groups start at 0
    // and 2, and 4 + 2 > 5 stops the loop.
    for (std::size_t i = 0; i + per_item <= items.size(); i += per_item) {
      std::vector<std::string> item(items.begin() + static_cast<long>(i), items.begin() + static_cast<long>(i + per_item));
      if (!add(item)) return;
    }
    // Tested after the items are handed over, because the last page may still carry some. An empty
    // page with another cursor is not the end.
    if (cursor == "0") return;
  }
}

}  // namespace

// Unknown commands count as writing. {"config", "get", "x"} is read-only, while {"config", "set",
// "x"} and a bare {"config"} are not. The first word is looked up whole, so "GET x" passed as one
// word is not found and gives false. RedisCommand does not consult this answer; it applies only
// Blocked().
bool RedisCommandReadOnly(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  auto it = ReadOnlyTable().find(UpperUnicode(argv[0]));
  if (it == ReadOnlyTable().end()) return false;
  if (it->second.empty()) return true;
  return argv.size() > 1 && it->second.count(UpperUnicode(argv[1])) > 0;
}

base::Result<std::vector<int>> Manager::RedisDBs(const base::Context& ctx, const std::string& id) {
  auto r = RequireRedis(id);
  if (!r) return base::Fail(r.error());
  // The answer when the server refuses CONFIG or replies with something unusable; only a failing
  // RequireRedis makes this method fail.
  long long n = 16;
  auto reply = r->second->Do(ctx, {"config", "get", "databases"});
  if (reply && reply->type == RedisReply::Type::kArray) {
    const auto& e = reply->elements;
    // The reply is a flat list of name and value in turn, so the step is two and an odd last
    // element is ignored.
    for (std::size_t i = 0; i + 1 < e.size(); i += 2) {
      long long v = 0;
      if (e[i].str == "databases" && ParseDecimalInt(e[i + 1].str, v) && v > 0) n = v;
    }
  }
  // Bounds the list offered for browsing: a server configured with 100 databases yields 0 to 63.
  if (n > 64) n = 64;
  std::vector<int> out;
  for (int i = 0; i < n; ++i) out.push_back(i);
  return out;
}

base::Result<RedisScanResult> Manager::RedisScan(const base::Context& ctx, const std::string& id, int db,
                                                 std::uint64_t cursor) {
  auto r = RequireRedis(id);
  if (!r) return base::Fail(r.error());
  RedisScanResult out;
  out.db = db;
  // Takes a single scan step. The caller passes the returned cursor into the next call until it
  // comes back as 0. COUNT is only a hint, so a page may hold more or fewer than 200 keys, or
  // none, and a key can appear on more than one page.
  auto st = r->second->WithDB(ctx, db, [&](RedisConn& conn) -> base::Status {
    auto reply = conn.Do(ctx, {"SCAN", std::to_string(cursor), "MATCH", "*", "COUNT", "200"});
    if (!reply) return base::Fail(reply.error());
    if (reply->elements.size() != 2) return base::Fail("redis: unexpected SCAN reply");
    // Redis cursors are unsigned 64-bit numbers, which a signed conversion could not hold in full.
    out.cursor = std::strtoull(reply->elements[0].str.c_str(), nullptr, 10);
    out.keys = Texts(reply->elements[1]);
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<RedisValue> Manager::RedisValueOf(const base::Context& ctx, const std::string& id, int db,
                                               const std::string& key) {
  auto r = RequireRedis(id);
  if (!r) return base::Fail(r.error());
  RedisValue out;
  out.db = db;
  out.key = key;
  // All commands for the value run in one callback, and so on one connection switched to `db`.
  // Only a failing TYPE makes the callback fail; the later reads fall back to what has been
  // gathered.
  auto st = r->second->WithDB(ctx, db, [&](RedisConn& conn) -> base::Status {
    auto type = conn.Do(ctx, {"TYPE", key});
    if (!type) return base::Fail(type.error());
    out.type = type->str;
    // TYPE answers "none" for a missing key. The TTL is then set to -2, the value Redis itself
    // uses for that case, without asking again.
    if (out.type == "none") {
      out.ttl = -2;
      return base::Ok();
    }
    out.ttl = IntegerOr(conn.Do(ctx, {"TTL", key}), 0);
    const std::string cap_end = std::to_string(kItemCap - 1);
    if (out.type == "string") {
      // Only the bytes shown are read: a string may hold up to 512 MB.
      auto len = conn.Do(ctx, {"STRLEN", key});
      auto v = conn.Do(ctx, {"GETRANGE", key, "0", std::to_string(kStringCap - 1)});
      // Both replies are needed: the length tells whether the bytes read are all of them.
      // Otherwise the type and TTL are returned with size and value left as they were.
      if (!len || len->type != RedisReply::Type::kInteger || !v || v->type != RedisReply::Type::kBulk) {
        return base::Ok();
      }
      out.size = len->integer;
      out.truncated = len->integer > static_cast<std::int64_t>(kStringCap);
      out.value = v->str;
    } else if (out.type == "list") {
      base::Json items = base::Json::array();
      auto v = conn.Do(ctx, {"LRANGE", key, "0", cap_end});
      if (v) {
        for (auto& e : v->elements) items.push_back(e.str);
      }
      out.size = static_cast<std::int64_t>(items.size());
      std::int64_t n = IntegerOr(conn.Do(ctx, {"LLEN", key}), 0);
      // The server's length replaces the item count only above the cap. A list of 2500 shows 1000
      // items, size 2500 and truncated; if LLEN fails, the fallback 0 keeps the count.
      if (n > kItemCap) {
        out.size = n;
        out.truncated = true;
      }
      out.value = std::move(items);
    } else if (out.type == "set") {
      std::set<std::string> seen;
      base::Json items = base::Json::array();
      ScanCollect(ctx, conn, "SSCAN", key, 1, [&](const std::vector<std::string>& m) {
        // SSCAN may return a member more than once, so only first sightings are added and count
        // towards the cap.
        if (seen.insert(m[0]).second) items.push_back(m[0]);
        return static_cast<std::int64_t>(items.size()) < kItemCap;
      });
      out.size = IntegerOr(conn.Do(ctx, {"SCARD", key}), static_cast<std::int64_t>(items.size()));
      out.truncated = out.size > static_cast<std::int64_t>(items.size());
      out.value = std::move(items);
    } else if (out.type == "zset") {
      base::Json items = base::Json::array();
      auto v = conn.Do(ctx, {"ZRANGE", key, "0", cap_end, "WITHSCORES"});
      if (v) {
        for (std::size_t i = 0; i + 1 < v->elements.size(); i += 2) {
          // With WITHSCORES, RESP2 sends member and score alternately, the score as text. Each
          // pair becomes [member, number], and the array keeps the order by score.
          items.push_back(base::Json::array({v->elements[i].str, std::strtod(v->elements[i + 1].str.c_str(), nullptr)}));
        }
      }
      out.size = static_cast<std::int64_t>(items.size());
      std::int64_t n = IntegerOr(conn.Do(ctx, {"ZCARD", key}), 0);
      if (n > kItemCap) {
        out.size = n;
        out.truncated = true;
      }
      out.value = std::move(items);
    } else if (out.type == "hash") {
      std::map<std::string, std::string> fields;
      ScanCollect(ctx, conn, "HSCAN", key, 2, [&](const std::vector<std::string>& kv) {
        // A field the scan repeats keeps its first value and is counted once. The map also puts
        // the fields in name order.
        fields.emplace(kv[0], kv[1]);
        return static_cast<std::int64_t>(fields.size()) < kItemCap;
      });
      base::Json obj = base::Json::object();
      for (auto& [f, v] : fields) obj[f] = v;
      out.size = IntegerOr(conn.Do(ctx, {"HLEN", key}), static_cast<std::int64_t>(fields.size()));
      out.truncated = out.size > static_cast<std::int64_t>(fields.size());
      out.value = std::move(obj);
    } else if (out.type == "stream") {
      base::Json entries = base::Json::array();
      auto v = conn.Do(ctx, {"XRANGE", key, "-", "+", "COUNT", std::to_string(kItemCap)});
      if (v) {
        for (const auto& e : v->elements) {
          if (e.elements.size() != 2) continue;
          std::map<std::string, std::string> values;
          const auto& fv = e.elements[1].elements;
          // An entry is its ID followed by a flat list of fields and values. If an entry repeats a
          // field name, the last value wins.
          for (std::size_t i = 0; i + 1 < fv.size(); i += 2) values[fv[i].str] = fv[i + 1].str;
          base::Json vals = base::Json::object();
          for (auto& [f, val] : values) vals[f] = val;
          base::Json entry = base::Json::object();
          entry["ID"] = e.elements[0].str;
          entry["Values"] = std::move(vals);
          entry["MillisElapsedFromDelivery"] = 0;
          entry["DeliveredCount"] = 0;
          entries.push_back(std::move(entry));
        }
      }
      out.size = IntegerOr(conn.Do(ctx, {"XLEN", key}), static_cast<std::int64_t>(entries.size()));
      out.truncated = out.size > kItemCap;
      out.value = std::move(entries);
    } else {
      out.value = "(unsupported type: " + out.type + ")";
    }
    return base::Ok();
  });
  if (!st) return base::Fail(st.error());
  return out;
}

base::Result<base::Json> Manager::RedisCommand(const base::Context& ctx, const std::string& id,
                                               const std::vector<std::string>& argv) {
  if (argv.empty() || base::TrimSpace(argv[0]).empty()) return base::Fail("command is required");
  // Only the first token of argv[0] is compared, so "flushall async" passed as one word is refused
  // as FLUSHALL. The check precedes RequireRedis, so a refused command needs no connection.
  std::string name = UpperUnicode(FirstToken(argv[0]));
  if (Blocked().count(name)) {
    return base::Fail("command " + name + " is not allowed (it would corrupt or endanger the shared connection/server)");
  }
  auto r = RequireRedis(id);
  if (!r) return base::Fail(r.error());
  // A connection of its own, closed afterwards: whatever state the command leaves on it
  // (subscriptions, MULTI, CLIENT REPLY) never reaches the pool.
  auto reply = r->second->DoOnce(ctx, argv);
  if (!reply) return base::Fail(reply.error());
  return reply->ToJson();
}

}  // namespace quillo::dbconn
