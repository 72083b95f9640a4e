// ConnectionsAPI: the page's saved SSH connections and the terminals opened from them, with
// the connections export file that carries them (and optionally their secrets) from one
// installation to another.
//
// A saved connection never holds its secret: that lives in the credential store under
// "conn:" + id, and this service decides when the item is written, replaced or removed.
//
// Export document: {"connections": [Connection…] or null, "secrets": {id: Credential}},
// two-space indentation, no final line break; "secrets" only when asked for and non-empty.
//
// Thread safety: every operation may run concurrently; the stores and the session manager
// guard themselves, so a save and an import that run at once interleave record by record.
#pragma once

#include <string>
#include <vector>

#include "app/api/ConnectionsAPI.h"
#include "app/api/SessionRecords.h"
#include "app/frontend.h"
#include "base/error.h"
#include "sshconn/manager.h"
#include "store/connection.h"
#include "store/connection_store.h"
#include "store/credential_store.h"

namespace quillo::app {

class ConnectionsAPI {
 public:
  ConnectionsAPI(Frontend& front, store::ConnectionStore& connections, store::CredentialStore& credentials,
                 sshconn::SessionManager& ssh)
      : front_(front), connection_store_(connections), credential_store_(credentials), ssh_(ssh) {}

  base::Result<std::vector<store::Connection>> List();
  base::Result<store::Connection> Get(const std::string& id);
  // Writes the secret when one is given or the id was new; otherwise keeps the stored one.
  base::Result<store::Connection> Save(const store::Connection& conn, const SecretInput& secret);
  base::Status Delete(const std::string& id);
  base::Result<std::string> GetStoredPassword(const std::string& id);
  // Never fails: the outcome is inside the result.
  base::Result<TestResult> Test(const store::Connection& conn, const SecretInput& secret);

  // The first half of the two-step open: registers a session with the stored secret.
  base::Result<SessionInfo> OpenSession(const std::string& id, int cols, int rows);
  base::Result<SessionInfo> OpenSessionWithSecret(const std::string& id, const SecretInput& secret, int cols, int rows);
  base::Status Dial(const std::string& session_id);
  base::Status AcceptHostKey(const std::string& host, const std::string& fingerprint);

  base::Result<std::string> ExportConnections(bool include_secrets);
  base::Result<std::string> ExportToDialog(bool include_secrets);
  base::Result<ImportSummary> ImportConnections(const std::string& text);
  base::Result<ImportSummary> ImportFromDialog();
  base::Result<std::string> PickSaveFileOf(const std::string& message, const std::string& filename);

 private:
  base::Result<SessionInfo> Prepare(const store::Connection& conn, const store::Credential& cred, int cols, int rows);

  Frontend& front_;
  store::ConnectionStore& connection_store_;
  store::CredentialStore& credential_store_;
  sshconn::SessionManager& ssh_;
};

}  // namespace quillo::app
