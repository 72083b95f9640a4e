// DatabaseAPI: the service the page's database screens call. It keeps the saved database
// connections with their passwords (the database store and the credential store), tests
// and opens connections through the database manager it is handed, hands catalogue, statement,
// cell-edit and Redis requests to the manager as page records, keeps the last view each
// workbench tab reported (read by the assistant through View), and saves a text file
// through the framework's save dialog.
//
// Thread safety: every method may be called from any thread at once. `view_mu_` guards
// `views_` only and is never held while a store, the manager or a dialog is called.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app/api/DatabaseAPI.h"
#include "app/api/TestResult.h"
#include "app/frontend.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "dbconn/manager.h"
#include "store/connection_store.h"
#include "store/credential_store.h"

namespace quillo::app {

class DatabaseAPI {
 public:
  DatabaseAPI(Frontend& front, store::DatabaseStore& saved, store::CredentialStore& credentials, dbconn::Manager& databases)
      : front_(front), database_store_(saved), credential_store_(credentials), databases_(databases) {}

  base::Result<std::vector<DatabaseView>> List();
  base::Result<DatabaseView> Get(const std::string& id);
  base::Result<DatabaseConnection> Save(const DatabaseConnection& conn, const std::string& password);
  base::Status Delete(const std::string& id);
  // Never fails: every failure is inside the result.
  base::Result<TestResult> Test(const DatabaseConnection& conn, const std::string& password);

  base::Result<DBSession> Open(const std::string& id);
  base::Result<DBSession> OpenDirect(const DatabaseSpec& spec);
  base::Status Close(const std::string& session_id);

  base::Result<std::vector<DBCatalogNode>> Databases(const std::string& session_id);
  base::Result<std::vector<DBCatalogNode>> Schemas(const std::string& session_id);
  base::Result<std::vector<DBCatalogNode>> Tables(const std::string& session_id, const std::string& parent);
  base::Result<DBTableStructure> DescribeTable(const std::string& session_id, const std::string& database,
                                               const std::string& schema, const std::string& table);
  // The page's cancel of the call (`ctx`) stops the statement on the server.
  base::Result<DBQueryResult> Query(const base::Context& ctx, const std::string& session_id, const std::string& sql);
  base::Status UpdateCell(const std::string& session_id, const DBTableRef& table, const DBKeyValue& key,
                          const DBKeyValue& value);

  base::Result<std::vector<int>> RedisDBs(const std::string& session_id);
  base::Result<DBRedisScanResult> RedisScan(const std::string& session_id, int db, std::int64_t cursor);
  base::Result<DBRedisValue> RedisValue(const std::string& session_id, int db, const std::string& key);
  // A key that is not valid UTF-8 cannot travel as JSON text: the page names it by the
  // base64 form that the scan and value records carry beside its escaped display text.
  base::Result<DBRedisValue> RedisValueBytes(const std::string& session_id, int db, const std::string& key_bytes);

  // Stores the report, cut to its limits, in place of any earlier one for the id.
  base::Status ReportView(const std::string& session_id, const DBViewReport& report);
  // The path written, or "" when the dialog was cancelled or failed.
  base::Result<std::string> SaveTextFile(const std::string& message, const std::string& file_name,
                                         const std::string& text);

  // For the assistant: a copy of the last report of the session; empty when there is none.
  DBViewReport View(const std::string& session_id) const;

  // The cuts ReportView applies before storing.
  static constexpr std::size_t kMaxSqlBytes = 8000;
  static constexpr std::size_t kMaxErrorBytes = 4000;
  static constexpr std::size_t kMaxResultRows = 30;
  static constexpr std::size_t kMaxRedisItems = 50;
  static constexpr std::size_t kMaxRedisTextBytes = 2000;

 private:
  // The stored password of a saved connection; a missing or unreadable one is empty.
  std::string StoredPassword(const std::string& id) const;

  Frontend& front_;
  store::DatabaseStore& database_store_;
  store::CredentialStore& credential_store_;
  dbconn::Manager& databases_;
  mutable base::Mutex view_mu_;
  std::map<std::string, DBViewReport> views_ GUARDED_BY(view_mu_);
};

}  // namespace quillo::app
