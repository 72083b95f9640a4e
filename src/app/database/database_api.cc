/*
 * Translates between the page's records, the stored records and the database manager's types. A
 * saved connection passes through ToStored into the store and through SpecOf to the manager; its
 * password lives apart in the credential store, under a name made from the id, and joins the other
 * settings only in the spec. Opening yields a session id, which the catalogue, query and Redis
 * calls then pass to the manager. ReportView keeps a shortened view under the same kind of id, and
 * Close drops that view together with the session.
 */
#include "app/database/database_api.h"

#include <chrono>
#include <utility>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"
#include "framework/dialogs.h"
#include "store/errors.h"
#include "store/record_json.h"

namespace quillo::app {
namespace {

// Bounds both Open and OpenDirect. Test and the catalogue calls pass a background context with no
// deadline set here.
constexpr auto kOpenLimit = std::chrono::seconds(20);

// Save, Delete and StoredPassword must all build the same name, so a change here would cut
// existing connections off from their passwords. Id "42" gives "db:42".
std::string SecretName(const std::string& id) { return "db:" + id; }

// TimeJson has to yield a JSON string, since get<std::string>() throws on any other type.
std::string TimeText(const store::Time& t) { return store::TimeJson(t).get<std::string>(); }

// The page sends its models' zero time ("0001-01-01T00:00:00.000Z") or an empty text for a
// record it never stored; both are the unset time, which no clock value can hold.
base::Status ParseTime(std::string_view key, const std::string& text, store::Time& out) {
  // Only the start is compared, so the zero time matches whatever fraction or zone follows it.
  if (text.empty() || text.starts_with("0001-01-01T00:00:00")) {
    out.reset();
    return base::Ok();
  }
  auto t = base::ParseRfc3339(text);
  // The key goes into the error so that the caller can tell which of the two times was bad.
  if (!t) return base::Fail(base::Error::Wrap(key, t.error()));
  out = *t;
  return base::Ok();
}

base::Result<store::DatabaseConnection> ToStored(const DatabaseConnection& c) {
  store::DatabaseConnection s;
  s.id = c.id;
  s.name = c.name;
  s.kind = c.kind;
  s.host = c.host;
  s.port = c.port;
  s.user = c.user;
  s.database = c.database;
  s.group = c.group;
  s.tags = c.tags;
  s.options = c.options;
  // A time that does not parse fails the conversion, and Save then returns before it touches the
  // store.
  if (auto st = ParseTime("createdAt", c.created_at, s.created_at); !st) return base::Fail(st.error());
  if (auto st = ParseTime("updatedAt", c.updated_at, s.updated_at); !st) return base::Fail(st.error());
  return s;
}

// DatabaseConnection and DatabaseView carry the saved record's members under the same names.
template <typename Page>
Page ToPage(const store::DatabaseConnection& s) {
  Page c;
  c.id = s.id;
  c.name = s.name;
  c.kind = s.kind;
  c.host = s.host;
  c.port = s.port;
  c.user = s.user;
  c.database = s.database;
  c.group = s.group;
  c.tags = s.tags;
  c.options = s.options;
  c.created_at = TimeText(s.created_at);
  c.updated_at = TimeText(s.updated_at);
  return c;
}

DatabaseView ViewOf(const store::DatabaseConnection& s, bool has_password) {
  auto v = ToPage<DatabaseView>(s);
  // The page learns only whether a password is stored; the record holds no password text.
  v.has_password = has_password;
  return v;
}

// The saved record and the page's copy of it share these members.
template <typename Conn>
dbconn::Spec SpecOf(const Conn& c, std::string password) {
  // OpenDirect passes a DatabaseSpec here as well, so that type needs these members too. The
  // password is a separate argument because a saved record has none.
  dbconn::Spec s;
  s.kind = c.kind;
  s.host = c.host;
  s.port = c.port;
  s.user = c.user;
  s.password = std::move(password);
  s.database = c.database;
  s.options = c.options;
  return s;
}

std::vector<DBCatalogNode> Nodes(const std::vector<dbconn::CatalogNode>& in) {
  std::vector<DBCatalogNode> out;
  out.reserve(in.size());
  for (const auto& n : in) out.push_back({.kind = n.kind, .name = n.name, .count = n.count});
  return out;
}

// Takes the result as an rvalue and moves its rows and texts out, which spares a copy of a large
// result; the source must not be read afterwards.
DBQueryResult ResultOf(dbconn::QueryResult&& r) {
  DBQueryResult out;
  out.columns.reserve(r.columns.size());
  for (auto& c : r.columns) out.columns.push_back({.name = std::move(c.name), .type = std::move(c.type)});
  out.rows = std::move(r.rows);
  out.rows_returned = r.rows_returned;
  out.affected = r.affected;
  out.message = std::move(r.message);
  out.truncated = r.truncated;
  out.elapsed_ms = r.elapsed_ms;
  return out;
}

dbconn::KeyValue KeyValueOf(const DBKeyValue& kv) {
  return {.column = kv.column, .type = kv.type, .value = kv.value};
}

// An empty array counts as a text list, and a single item of another type makes the answer false.
bool IsTextList(const base::Json& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

// Byte limits cut at a character boundary, so the kept text stays valid UTF-8.
void CutText(std::string& text, std::size_t max_bytes) {
  // The cut text is a prefix of the original, so shrinking to its size is enough. A three-byte
  // character that straddles the limit is dropped whole: "a€" takes four bytes, and a limit of
  // three leaves "a".
  if (text.size() > max_bytes) text.resize(base::CutBytesUtf8(text, max_bytes).size());
}

// A Redis key travels as its own text when it is valid UTF-8. Otherwise its text is only
// for showing (invalid bytes as \xNN) and the key itself goes as base64 beside it.
bool IsTextKey(const std::string& key) { return base::ValidUtf8(key) == key; }

std::string ShownKey(const std::string& key) {
  // Quote supplies the escapes along with a quote mark at each end, and the substr takes those two
  // marks off again.
  const std::string quoted = base::Quote(key);
  return quoted.substr(1, quoted.size() - 2);
}

DBRedisValue ValueRecord(dbconn::RedisValue r) {
  // Decided before the record is built, because building it may move the key away. Initializers
  // run in order, so key_bytes reads r.key after .key is set; that works because the key is moved
  // only when it is text, and in that case key_bytes is empty. A value that is absent becomes JSON
  // null.
  const bool text_key = IsTextKey(r.key);
  return DBRedisValue{.db = r.db,
                      .key = text_key ? std::move(r.key) : ShownKey(r.key),
                      .key_bytes = text_key ? std::string() : base::Base64Encode(r.key),
                      .type = std::move(r.type),
                      .ttl = r.ttl,
                      .size = r.size,
                      .value = r.value ? std::move(*r.value) : base::Json(nullptr),
                      .truncated = r.truncated};
}

}  // namespace

// Returns an empty text for any failed lookup, so callers cannot tell a missing password from an
// unreadable one.
std::string DatabaseAPI::StoredPassword(const std::string& id) const {
  auto secret = credential_store_.GetSecret(SecretName(id));
  return secret ? *secret : std::string();
}

base::Result<std::vector<DatabaseView>> DatabaseAPI::List() {
  auto list = database_store_.List();
  if (!list) return base::Fail(list.error());
  std::vector<DatabaseView> out;
  out.reserve(list->size());
  // Each row costs one credential lookup. A lookup that fails shows as "no password" and does not
  // fail the list.
  for (const auto& c : *list) out.push_back(ViewOf(c, !StoredPassword(c.id).empty()));
  return out;
}

base::Result<DatabaseView> DatabaseAPI::Get(const std::string& id) {
  auto c = database_store_.Get(id);
  if (!c) return base::Fail(c.error());
  return ViewOf(*c, !StoredPassword(c->id).empty());
}

base::Result<DatabaseConnection> DatabaseAPI::Save(const DatabaseConnection& conn, const std::string& password) {
  auto record = ToStored(conn);
  if (!record) return base::Fail(record.error());
  // Must be worked out before the Upsert, after which the record would be found in the store. An
  // id that the store does not hold counts as new, just like an empty one.
  const bool is_new = conn.id.empty() || !database_store_.Get(conn.id);
  auto stored = database_store_.Upsert(std::move(*record));
  if (!stored) return base::Fail(stored.error());
  // An empty password on an existing connection means "unchanged".
  if (!password.empty() || is_new) {
    // Uses the stored record's id, since conn.id may be empty for a new connection. A new
    // connection writes its password even when that is empty.
    if (auto st = credential_store_.SetSecret(SecretName(stored->id), password); !st) {
      return base::Fail(st.error());
    }
  }
  return ToPage<DatabaseConnection>(*stored);
}

base::Status DatabaseAPI::Delete(const std::string& id) {
  // A record that is already gone is no error, so its password is still removed and the call can
  // be repeated. Any other failure returns first and leaves the password with its record.
  if (auto st = database_store_.Delete(id); !st && !base::Is(st.error(), store::kNotFound)) return st;
  (void)credential_store_.RemoveSecret(SecretName(id));
  return base::Ok();
}

base::Result<TestResult> DatabaseAPI::Test(const DatabaseConnection& conn, const std::string& password) {
  TestResult out;
  // An empty password stands for the stored one, so an edited connection can be tested without
  // typing the password again.
  std::string pw = password.empty() ? StoredPassword(conn.id) : password;
  auto r = databases_.Test(base::Context::Background(), SpecOf(conn, std::move(pw)));
  // A failed connection is reported through ok and message, so the caller reads the outcome there
  // and not from the Result.
  out.ok = r.has_value();
  out.message = r ? *r : r.error().message();
  return out;
}

base::Result<DBSession> DatabaseAPI::Open(const std::string& id) {
  auto c = database_store_.Get(id);
  if (!c) return base::Fail(c.error());
  auto ctx = base::Context::Background().WithTimeout(kOpenLimit);
  auto h = databases_.Open(ctx, SpecOf(*c, StoredPassword(c->id)));
  if (!h) return base::Fail(h.error());
  // The session shows the name of the saved connection; OpenDirect has no such name and shows the
  // database instead.
  return DBSession{.id = (*h)->id, .kind = (*h)->kind, .name = c->name};
}

base::Result<DBSession> DatabaseAPI::OpenDirect(const DatabaseSpec& spec) {
  auto ctx = base::Context::Background().WithTimeout(kOpenLimit);
  auto h = databases_.Open(ctx, SpecOf(spec, spec.password));
  if (!h) return base::Fail(h.error());
  return DBSession{.id = (*h)->id, .kind = (*h)->kind, .name = spec.database};
}

base::Status DatabaseAPI::Close(const std::string& session_id) {
  {
    // The inner scope releases the lock before the manager is called. The view goes first, so it
    // is dropped even when closing the session fails.
    base::MutexLock lock(&view_mu_);
    views_.erase(session_id);
  }
  return databases_.Close(session_id);
}

base::Result<std::vector<DBCatalogNode>> DatabaseAPI::Databases(const std::string& session_id) {
  auto r = databases_.Databases(base::Context::Background(), session_id);
  if (!r) return base::Fail(r.error());
  return Nodes(*r);
}

base::Result<std::vector<DBCatalogNode>> DatabaseAPI::Schemas(const std::string& session_id) {
  auto r = databases_.Schemas(base::Context::Background(), session_id);
  if (!r) return base::Fail(r.error());
  return Nodes(*r);
}

base::Result<std::vector<DBCatalogNode>> DatabaseAPI::Tables(const std::string& session_id,
                                                             const std::string& parent) {
  auto r = databases_.Tables(base::Context::Background(), session_id, parent);
  if (!r) return base::Fail(r.error());
  return Nodes(*r);
}

base::Result<DBTableStructure> DatabaseAPI::DescribeTable(const std::string& session_id, const std::string& database,
                                                          const std::string& schema, const std::string& table) {
  auto r = databases_.DescribeTable(base::Context::Background(), session_id, database, schema, table);
  if (!r) return base::Fail(r.error());
  DBTableStructure out;
  // The manager's result is local to this call, so its texts are moved and not copied.
  out.database = std::move(r->database);
  out.schema = std::move(r->schema);
  out.table = std::move(r->table);
  out.row_count = r->row_count;
  out.columns.reserve(r->columns.size());
  for (auto& c : r->columns) {
    out.columns.push_back({.name = std::move(c.name),
                           .type = std::move(c.type),
                           .nullable = c.nullable,
                           .default_value = std::move(c.default_value),
                           .is_primary = c.is_primary,
                           .position = c.position});
  }
  return out;
}

base::Result<DBQueryResult> DatabaseAPI::Query(const base::Context& ctx, const std::string& session_id,
                                               const std::string& sql) {
  // Passes on the caller's context, where the catalogue calls use a background one, so a running
  // statement can be cancelled.
  auto r = databases_.Query(ctx, session_id, sql);
  if (!r) return base::Fail(r.error());
  return ResultOf(std::move(*r));
}

base::Status DatabaseAPI::UpdateCell(const std::string& session_id, const DBTableRef& table, const DBKeyValue& key,
                                     const DBKeyValue& value) {
  return databases_.UpdateCell(base::Context::Background(), session_id, table.database, table.schema,
                                     table.table, KeyValueOf(key), KeyValueOf(value));
}

base::Result<std::vector<int>> DatabaseAPI::RedisDBs(const std::string& session_id) {
  return databases_.RedisDBs(base::Context::Background(), session_id);
}

base::Result<DBRedisScanResult> DatabaseAPI::RedisScan(const std::string& session_id, int db, std::int64_t cursor) {
  // The manager takes an unsigned cursor, and the cast below would turn -1 into
  // 18446744073709551615.
  if (cursor < 0) return base::Fail("redis scan: cursor must not be negative");
  auto r = databases_.RedisScan(base::Context::Background(), session_id, db,
                                      static_cast<std::uint64_t>(cursor));
  if (!r) return base::Fail(r.error());
  DBRedisScanResult out{.db = r->db, .cursor = static_cast<std::int64_t>(r->cursor)};
  out.keys.reserve(r->keys.size());
  for (std::string& key : r->keys) {
    if (IsTextKey(key)) {
      out.keys.push_back(std::move(key));
      continue;
    }
    // key_bytes runs parallel to keys but starts only at the first key that is not text. For "a",
    // a binary key and "b", the resize to 1 adds an empty entry for "a" and the base64 lands at
    // index 1. The resize must come before the push to keys, or the indexes would be off by one.
    out.key_bytes.resize(out.keys.size());
    out.key_bytes.push_back(base::Base64Encode(key));
    out.keys.push_back(ShownKey(key));
  }
  // Pads the entries for text keys after the last binary one, so that both lists have equal
  // length. When all keys are text the list stays empty.
  if (!out.key_bytes.empty()) out.key_bytes.resize(out.keys.size());
  return out;
}

base::Result<DBRedisValue> DatabaseAPI::RedisValue(const std::string& session_id, int db, const std::string& key) {
  auto r = databases_.RedisValueOf(base::Context::Background(), session_id, db, key);
  if (!r) return base::Fail(r.error());
  return ValueRecord(std::move(*r));
}

base::Result<DBRedisValue> DatabaseAPI::RedisValueBytes(const std::string& session_id, int db,
                                                        const std::string& key_bytes) {
  // Decoding restores the exact key, and from there the lookup is the same as for a text key.
  auto key = base::Base64Decode(key_bytes);
  if (!key) return base::Fail(base::Error::Wrap("redis key", key.error()));
  return RedisValue(session_id, db, *key);
}

base::Status DatabaseAPI::ReportView(const std::string& session_id, const DBViewReport& report) {
  if (session_id.empty()) return base::Fail("session id is required");
  // The cuts are made on a private copy before the lock is taken, so the lock covers just the
  // final store.
  DBViewReport kept = report;
  // A result of 45 rows keeps its first 30 and is marked truncated. A mark that the page had
  // already set stays, as nothing here clears it.
  if (kept.last_result && kept.last_result->rows.size() > kMaxResultRows) {
    kept.last_result->rows.resize(kMaxResultRows);
    kept.last_result->truncated = true;
  }
  if (kept.redis_value) {
    base::Json& v = kept.redis_value->value;
    // A list of 80 texts keeps its first 50, and one long text is cut by bytes. Values of other
    // shapes are stored as they came.
    if (IsTextList(v) && v.size() > kMaxRedisItems) {
      v.erase(v.begin() + kMaxRedisItems, v.end());
      kept.redis_value->truncated = true;
    } else if (v.is_string() && v.get_ref<const std::string&>().size() > kMaxRedisTextBytes) {
      // get_ref gives access to the string inside the JSON value, so the cut happens in place.
      CutText(v.get_ref<std::string&>(), kMaxRedisTextBytes);
      kept.redis_value->truncated = true;
    }
  }
  CutText(kept.sql, kMaxSqlBytes);
  CutText(kept.last_error, kMaxErrorBytes);
  base::MutexLock lock(&view_mu_);
  views_[session_id] = std::move(kept);
  return base::Ok();
}

DBViewReport DatabaseAPI::View(const std::string& session_id) const {
  base::MutexLock lock(&view_mu_);
  auto it = views_.find(session_id);
  // Returns a copy made under the lock, so a later report or Close cannot change what the caller
  // is reading.
  return it == views_.end() ? DBViewReport{} : it->second;
}

base::Result<std::string> DatabaseAPI::SaveTextFile(const std::string& message, const std::string& file_name,
                                                    const std::string& text) {
  framework::Application* desktop = front_.desktop();
  // Without a desktop there is no dialog to show, and the caller gets the same empty path as after
  // a cancel.
  if (desktop == nullptr) return std::string();
  // The framework's save dialog lets the user create folders; a failed dialog counts as a
  // cancel, as the user sees no difference.
  framework::DialogOptions opts;
  opts.title = message;
  opts.filename = file_name;
  auto path = desktop->dialogs().SaveFile(opts);
  if (!path || path->empty()) return std::string();
  // Once a path is chosen, a failed write is a real error and not a cancel. The dialogs are told
  // of the path only after the write has succeeded.
  if (auto st = base::WriteFileAtomic(*path, text, 0644); !st) return base::Fail(st.error());
  desktop->dialogs().Saved(*path);
  return *path;
}

}  // namespace quillo::app
