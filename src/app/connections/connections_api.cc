/*
 * Connection records and their secrets live in two stores joined by the record's id, and this code
 * keeps the two in step. Opening a session takes two calls: OpenSession or OpenSessionWithSecret
 * prepares it and returns its description, then Dial is called with that session's id. Export and
 * import carry both stores through one JSON text, and the dialog variants only add choosing,
 * reading or writing the file.
 */
#include "app/connections/connections_api.h"

#include <map>

#include "app/dial_spec.h"
#include "app/service_errors.h"
#include "app/session_info.h"
#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "sshconn/spec.h"
#include "store/record_json.h"

namespace quillo::app {
namespace {

constexpr mode_t kExportMode = 0600;
constexpr char kExportTitle[] = "Export connections";
constexpr char kExportFileName[] = "quillo-connections.json";
constexpr char kImportTitle[] = "Import connections";

store::Credential ToCredential(const SecretInput& s) {
  return store::Credential{.password = s.password, .private_key = s.private_key, .passphrase = s.passphrase};
}

bool Given(const SecretInput& s) { return !ToCredential(s).IsEmpty(); }

struct ExportDocument {
  std::vector<store::Connection> connections;
  std::map<std::string, store::Credential> secrets;
};

// Every failure gets the same leading message, with the exact cause behind it. Nothing is stored
// here, so a file with one bad record or secret is refused before an import changes anything.
base::Result<ExportDocument> DecodeExport(const std::string& text) {
  auto fail = [](const base::Error& e) { return base::Fail(base::Error::Wrap("not a quillo export file", e)); };
  auto doc = base::JsonParse(text);
  if (!doc) return fail(doc.error());
  if (auto ok = store::ExpectObject(*doc); !ok) return fail(ok.error());
  ExportDocument out;
  if (doc->is_null()) return out;
  if (auto ok = store::GetRecords(*doc, "connections", out.connections); !ok) return fail(ok.error());
  // The field is optional: absent and null both leave the map empty, which matches an export made
  // without secrets.
  if (const base::Json* secrets = base::JsonField(*doc, "secrets"); secrets != nullptr && !secrets->is_null()) {
    if (auto ok = store::ExpectObject(*secrets); !ok) {
      return fail(base::Error::Wrap("json: field \"secrets\"", ok.error()));
    }
    for (const auto& [id, value] : secrets->items()) {
      store::Credential cred;
      if (auto ok = store::FromJson(value, cred); !ok) {
        return fail(base::Error::Wrap("json: field \"secrets\": " + id, ok.error()));
      }
      out.secrets[id] = std::move(cred);
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<store::Connection>> ConnectionsAPI::List() { return connection_store_.List(); }

base::Result<store::Connection> ConnectionsAPI::Get(const std::string& id) { return connection_store_.Get(id); }

base::Result<store::Connection> ConnectionsAPI::Save(const store::Connection& conn, const SecretInput& secret) {
  // Must be asked before the Upsert, after which a new record would be found as well. An empty id
  // means a new record and needs no lookup.
  const bool known = conn.id.empty() ? false : connection_store_.Get(conn.id).has_value();
  auto stored = connection_store_.Upsert(conn);
  if (!stored) return stored;
  // A new record never inherits a secret left under its id; a known one keeps its secret
  // unless a new one is given, which replaces all three fields.
  if (Given(secret) || !known) {
    // Uses the id from the stored record, since conn.id may be empty. For a new record without a
    // secret this writes an empty credential over whatever the id had.
    if (auto ok = credential_store_.Set(stored->id, ToCredential(secret)); !ok) return base::Fail(ok.error());
  }
  return stored;
}

base::Status ConnectionsAPI::Delete(const std::string& id) {
  // A record that is already missing counts as deleted, so a repeated call succeeds and still
  // removes a leftover secret. Any other error returns first, leaving the secret with its record.
  if (auto ok = connection_store_.Delete(id); !ok && !base::Is(ok.error(), store::kNotFound)) return ok;
  (void)credential_store_.Delete(id);
  return base::Ok();
}

base::Result<std::string> ConnectionsAPI::GetStoredPassword(const std::string& id) {
  auto cred = credential_store_.Get(id);
  if (!cred) return base::Fail(cred.error());
  return cred->password;
}

base::Result<TestResult> ConnectionsAPI::Test(const store::Connection& conn, const SecretInput& secret) {
  store::Credential cred = ToCredential(secret);
  // The stored secret is used only when nothing was typed in. If it cannot be read, the test goes
  // ahead with an empty one.
  if (cred.IsEmpty()) {
    if (auto stored = credential_store_.Get(conn.id)) cred = *stored;
  }
  auto fingerprint = ssh_.TestConnect(base::Context::Background(), SpecOf(conn, cred));
  // A failed connection is a valid answer to a test, so it comes back as a result with ok false
  // and the reason in message, not as an error of the call.
  if (!fingerprint) return TestResult{.ok = false, .message = fingerprint.error().message(), .fingerprint = ""};
  return TestResult{.ok = true, .message = "connected", .fingerprint = *fingerprint};
}

base::Result<SessionInfo> ConnectionsAPI::Prepare(const store::Connection& conn, const store::Credential& cred, int cols,
                                                  int rows) {
  auto session = ssh_.PrepareSession(SpecOf(conn, cred), cols, rows, front_.Sink());
  if (!session) return base::Fail(session.error());
  return SshSessionInfo(**session);
}

base::Result<SessionInfo> ConnectionsAPI::OpenSession(const std::string& id, int cols, int rows) {
  auto conn = connection_store_.Get(id);
  if (!conn) return base::Fail(conn.error());
  // A secret that cannot be read is treated like one that was never stored; CheckSecret then
  // decides, before any session is prepared, whether this connection can go on.
  store::Credential cred = credential_store_.Get(id).value_or(store::Credential{});
  if (base::Status st = CheckSecret(*conn, cred); !st) return base::Fail(st.error());
  return Prepare(*conn, cred, cols, rows);
}

base::Result<SessionInfo> ConnectionsAPI::OpenSessionWithSecret(const std::string& id, const SecretInput& secret, int cols,
                                                                int rows) {
  auto conn = connection_store_.Get(id);
  if (!conn) return base::Fail(conn.error());
  // Only the secret passed in is used; a stored one is neither read nor mixed in. If preparing
  // fails, the stored secret stays as it was.
  auto info = Prepare(*conn, ToCredential(secret), cols, rows);
  if (!info) return info;
  // Kept before the dial, whether or not it then succeeds; best effort.
  if (Given(secret)) (void)credential_store_.Set(id, ToCredential(secret));
  return info;
}

base::Status ConnectionsAPI::Dial(const std::string& session_id) { return ssh_.Dial(session_id); }

base::Status ConnectionsAPI::AcceptHostKey(const std::string& host, const std::string& fingerprint) {
  return ssh_.AcceptHostKey(host, fingerprint);
}

base::Result<std::string> ConnectionsAPI::ExportConnections(bool include_secrets) {
  auto list = connection_store_.List();
  if (!list) return base::Fail(list.error());
  base::Json doc = base::Json::object();
  // An empty list is written as null, not as an empty array.
  doc["connections"] = list->empty() ? base::Json(nullptr) : store::RecordsJson(*list);
  if (include_secrets) {
    base::Json secrets = base::Json::object();  // keys kept in ascending byte order
    for (const auto& c : *list) {
      auto cred = credential_store_.Get(c.id);
      // A file without the secrets asked for would pass for a complete one.
      if (!cred) return base::Fail(base::Error::Wrap("export with secrets: read secret of " + c.name, cred.error()));
      // Connections without a secret get no key: of three connections with one password, the
      // object holds one entry. If none has a secret, the whole field is left out.
      if (!cred->IsEmpty()) secrets[c.id] = store::ToJson(*cred);
    }
    if (!secrets.empty()) doc["secrets"] = std::move(secrets);
  }
  return base::JsonIndent(doc);
}

base::Result<std::string> ConnectionsAPI::PickSaveFileOf(const std::string& message, const std::string& filename) {
  framework::Application* desktop = front_.desktop();
  // No desktop and a dialog that gives no file both end as success with an empty path, which
  // ExportToDialog takes as nothing to do.
  if (desktop == nullptr) return std::string();
  framework::DialogOptions opts;
  opts.title = message;
  opts.filename = filename;
  auto chosen = desktop->dialogs().SaveFile(opts);
  if (!chosen) return std::string();
  return *chosen;
}

base::Result<std::string> ConnectionsAPI::ExportToDialog(bool include_secrets) {
  // The path is chosen before the export text is built, so a cancelled dialog reads no secrets.
  auto path = PickSaveFileOf(kExportTitle, kExportFileName);
  if (!path || path->empty()) return path;
  auto text = ExportConnections(include_secrets);
  if (!text) return text;
  // 0600 also without secrets: the file still lists hosts and users.
  if (auto ok = base::WriteFileAtomic(*path, *text, kExportMode); !ok) return base::Fail(ok.error());
  if (framework::Application* desktop = front_.desktop()) desktop->dialogs().Saved(*path);
  return path;
}

base::Result<ImportSummary> ConnectionsAPI::ImportConnections(const std::string& text) {
  auto doc = DecodeExport(text);
  if (!doc) return base::Fail(doc.error());
  ImportSummary sum;
  for (const store::Connection& entry : doc->connections) {
    if (entry.host.empty() || entry.user.empty()) {
      ++sum.skipped;
      continue;
    }
    // Looked up before the Upsert overwrites it: the old record decides between updated and
    // imported, and its login is compared further down.
    auto before = entry.id.empty() ? base::Result<store::Connection>(base::Fail(store::kNotFound))
                                   : connection_store_.Get(entry.id);
    auto stored = connection_store_.Upsert(entry);
    if (!stored) {
      ++sum.skipped;
      continue;
    }
    // For a file with one entry lacking a host, one whose id is already stored and one new, the
    // summary ends with one skipped, one updated and one imported.
    ++(before ? sum.updated : sum.imported);
    // The file lists secrets under its own ids, while they are stored under the id the store
    // returned. When the file brings no secret, an existing one survives only if host, port and
    // user are unchanged; a port going from 22 to 2222 is enough to drop it.
    auto secret = doc->secrets.find(entry.id);
    if (secret != doc->secrets.end() && !secret->second.IsEmpty()) {
      (void)credential_store_.Set(stored->id, secret->second);
    } else if (before && (before->host != entry.host || before->port != entry.port || before->user != entry.user)) {
      // The id now names another login: its stored secret must never reach the new host.
      (void)credential_store_.Delete(stored->id);
    }
  }
  return sum;
}

base::Result<ImportSummary> ConnectionsAPI::ImportFromDialog() {
  framework::Application* desktop = front_.desktop();
  if (desktop == nullptr) return ImportSummary{};
  framework::DialogOptions opts;
  opts.title = kImportTitle;
  auto chosen = desktop->dialogs().OpenFile(opts);
  // A cancelled or failed dialog gives a summary of zeros, while a chosen file that cannot be read
  // is an error.
  if (!chosen || chosen->empty()) return ImportSummary{};
  auto text = base::ReadFile(*chosen);
  if (!text) return base::Fail(text.error());
  return ImportConnections(*text);
}

}  // namespace quillo::app
