/*
 * Opens, registers, finds and closes database connections by id. Open and Test both go through
 * Dial, which builds a Redis client or a SQL pool and proves it with a ping; only Open puts the
 * handle into the table. Operations then fetch it through RequireSql or RequireRedis, which fail
 * with an error when the id is unknown or the kind is wrong. The table is changed under the lock,
 * while slow network work happens outside it.
 */
#include "dbconn/manager.h"

#include <mutex>

#include "base/ids.h"
#include "dbconn/clickhouse.h"
#include "dbconn/mysql.h"
#include "dbconn/postgres.h"
#include "dbconn/redis_client.h"
#include "dbconn/sqlite.h"

namespace quillo::dbconn {

namespace {

base::Error UnsupportedKind(std::string_view kind) { return base::Error::WithDetail(kUnsupportedKind, kind); }

// Each returned function holds its own copy of what it needs, because the pool keeps it beyond
// this call.
Pool::Connector ConnectorFor(Engine engine, const Spec& spec) {
  switch (engine) {
    case Engine::kPostgres:
      return [spec](const base::Context& ctx) { return OpenPostgres(ctx, spec); };
    case Engine::kMysql:
      return [spec](const base::Context& ctx) { return OpenMysql(ctx, spec); };
    case Engine::kClickhouse:
      return [spec](const base::Context& ctx) { return OpenClickhouse(ctx, spec); };
    case Engine::kSqlite:
    case Engine::kRedis:
      break;
  }
  // SQLite ends up here; Redis does not, since Dial handles it before asking for a connector.
  bool read_only = spec.Option("readOnly") == "true";
  return [path = spec.database, read_only](const base::Context& ctx) { return OpenSqlite(ctx, path, read_only); };
}

RedisOptions RedisOptionsFor(const Spec& spec) {
  RedisOptions o;
  o.host = spec.host;
  o.port = EffectivePort(spec);
  o.password = spec.password;
  o.username = spec.Option("username");
  long long db = 0;
  // Text that is no number, or one outside the 32-bit range such as 3000000000, selects database
  // 0.
  o.db = ParseDecimalInt(spec.Option("initialDB"), db) && db >= INT32_MIN && db <= INT32_MAX ? static_cast<int>(db) : 0;
  o.dial_timeout = std::chrono::seconds(10);
  o.read_timeout = std::chrono::seconds(30);
  o.pool_size = 10;
  o.tls = spec.Option("useTLS") == "true";
  return o;
}

}  // namespace

Manager::Manager(std::shared_ptr<const base::Logger> log)
    : log_(log ? std::move(log) : std::make_shared<const base::Logger>()) {}

Manager::~Manager() { CloseAll(); }

void Manager::SetMaxConnections(int n) {
  // Zero and negative limits are ignored. A limit below the current count closes nothing; it just
  // makes Open refuse until enough handles are closed.
  if (n <= 0) return;
  base::WriterLock lock(&mu_);
  max_ = n;
}

// The handle comes back unregistered, so the caller must register or close it.
base::Result<std::shared_ptr<Handle>> Manager::Dial(const base::Context& ctx, const Spec& spec) {
  auto h = std::make_shared<Handle>();
  h->id = base::NewUuid();
  h->spec = spec;
  h->kind = spec.kind;
  h->created_at = std::chrono::system_clock::now();
  const Dialect* dialect = DialectOf(spec.kind);
  if (dialect == nullptr) return base::Fail(UnsupportedKind(spec.kind));
  h->dialect = dialect;
  if (dialect->engine == Engine::kRedis) {
    auto client = RedisClient::Make(RedisOptionsFor(spec));
    auto pong = client->Do(ctx, {"PING"});
    if (!pong) {
      (void)client->Close();
      return base::Fail(pong.error());
    }
    h->redis = std::move(client);
    return h;
  }
  auto pool = Pool::Make(ConnectorFor(dialect->engine, spec), dialect->pool);
  // The ping makes a wrong host or password fail here rather than at the first query.
  if (auto st = pool->Ping(ctx); !st) {
    (void)pool->Close();
    return base::Fail(st.error());
  }
  h->sql = std::move(pool);
  return h;
}

// `out` may be null when the caller has no use for the close status.
void Manager::CloseHandle(const Handle& h, base::Status* out) {
  base::Status st = h.redis ? h.redis->Close() : h.sql ? h.sql->Close() : base::Ok();
  if (out) *out = st;
}

base::Result<std::shared_ptr<const Handle>> Manager::Open(const base::Context& ctx, const Spec& spec) {
  if (!Supported(spec.kind)) return base::Fail(UnsupportedKind(spec.kind));
  {
    base::WriterLock lock(&mu_);
    // Refuses early, before the cost of dialling.
    if (static_cast<int>(pool_.size()) >= max_) return base::Fail(kTooManyConnections);
  }
  auto h = Dial(ctx, spec);
  if (!h) return base::Fail(h.error());
  {
    base::WriterLock lock(&mu_);
    // Counted again because others may have registered meanwhile: with 7 of 8 open, two callers
    // can both pass the first check, and the later one must close its new connection.
    if (static_cast<int>(pool_.size()) < max_) {
      while (pool_.count((*h)->id)) (*h)->id = base::NewUuid();
      pool_[(*h)->id] = *h;
      return std::shared_ptr<const Handle>(*h);
    }
  }
  CloseHandle(**h, nullptr);
  return base::Fail(kTooManyConnections);
}

std::shared_ptr<const Handle> Manager::Get(const std::string& id) const {
  base::ReaderLock lock(&mu_);
  auto it = pool_.find(id);
  // The shared pointer keeps the handle object alive for its holder even after Close removes it
  // from the table.
  return it == pool_.end() ? nullptr : it->second;
}

base::Status Manager::Close(const std::string& id) {
  std::shared_ptr<const Handle> h;
  {
    base::WriterLock lock(&mu_);
    auto it = pool_.find(id);
    // An unknown id counts as success, so closing twice is no error.
    if (it == pool_.end()) return base::Ok();
    h = it->second;
    pool_.erase(it);
  }
  base::Status st;
  CloseHandle(*h, &st);
  return st;
}

void Manager::CloseAll() {
  std::map<std::string, std::shared_ptr<const Handle>> all;
  {
    base::WriterLock lock(&mu_);
    // Emptying the table in one step lets the slow closes run without the lock.
    all.swap(pool_);
  }
  for (const auto& [id, h] : all) {
    base::Status st;
    CloseHandle(*h, &st);
    if (!st) log_->Warn("dbconn close error", {{"id", id}, {"error", st.error().message()}});
  }
}

base::Result<std::string> Manager::Test(const base::Context& ctx, const Spec& spec) {
  if (!Supported(spec.kind)) return base::Fail(UnsupportedKind(spec.kind));
  // The limit covers connecting and the ping together.
  auto tctx = ctx.WithTimeout(std::chrono::seconds(10));
  auto start = std::chrono::steady_clock::now();
  auto h = Dial(tctx, spec);
  if (!h) return base::Fail(h.error());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  CloseHandle(**h, nullptr);
  return "connected (" + std::to_string(ms) + "ms)";
}

base::Result<std::shared_ptr<const Handle>> Manager::Lookup(const std::string& id) const {
  auto h = Get(id);
  if (!h) return base::Fail(kConnectionNotFound);
  return h;
}

base::Result<std::pair<std::shared_ptr<const Handle>, std::shared_ptr<Pool>>> Manager::RequireSql(
    const std::string& id) const {
  auto h = Lookup(id);
  if (!h) return base::Fail(h.error());
  // A Redis handle has no pool, so a null pool means the wrong kind.
  if (!(*h)->sql) {
    return base::Fail(base::Error::WithDetail(kNotSupportedForKind, (*h)->kind + " is not a SQL database"));
  }
  return std::make_pair(*h, (*h)->sql);
}

base::Result<std::pair<std::shared_ptr<const Handle>, std::shared_ptr<RedisClient>>> Manager::RequireRedis(
    const std::string& id) const {
  auto h = Lookup(id);
  if (!h) return base::Fail(h.error());
  if (!(*h)->redis) return base::Fail("operation only supported for redis");
  return std::make_pair(*h, (*h)->redis);
}

}  // namespace quillo::dbconn
