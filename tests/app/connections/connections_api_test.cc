// ConnectionsAPI: save rules, the export file and import, and opening sessions from saved
// connections against the test sshd.
#include "app/connections/connections_api.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/service_errors.h"
#include "base/files.h"
#include "base/json.h"
#include "service_fixture.h"
#include "ssh_env.h"

namespace quillo::app {
namespace {

using sshconn::testing::SshEnv;
using testing::ServiceTest;

// Builds a record named after its host. The name is copied before host is moved from; swapping
// those two lines would leave the name unspecified.
store::Connection Conn(std::string host, std::string user, std::string mode = "password", int port = 22) {
  store::Connection c;
  c.name = host;
  c.host = std::move(host);
  c.port = port;
  c.user = std::move(user);
  c.auth_mode = std::move(mode);
  return c;
}

// Builds the secret that goes with a save or a dial. Fields left out stay empty, and a secret with
// all three empty counts as none given, which keeps what is stored.
SecretInput Secret(std::string password, std::string key = "", std::string passphrase = "") {
  SecretInput s;
  s.password = std::move(password);
  s.private_key = std::move(key);
  s.passphrase = std::move(passphrase);
  return s;
}

// Adds shortcuts to the service fixture. Tests use api() for typed results and Call where the JSON
// text or the error text seen by the page matters.
class ConnectionsApiTest : public ServiceTest {
 protected:
  ConnectionsAPI& api() { return *app_->Service<ConnectionsAPI>(); }
  // The store answers an id without a secret with an empty credential, not an error, so value()
  // also works after a delete.
  store::Credential Stored(const std::string& id) { return app_->credential_store().Get(id).value(); }
  // Saves and returns the record as stored, with its id and times filled in. A failed save is
  // reported but does not stop the test; the caller then gets an empty record.
  store::Connection Saved(store::Connection c, const SecretInput& s = {}) {
    auto r = api().Save(c, s);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(store::Connection{});
  }
};

TEST_F(ConnectionsApiTest, SaveWritesTheSecretForNewIdsAndWhenGivenOnly) {
  // A new id never inherits what an earlier record left under it.
  ASSERT_TRUE(app_->credential_store().Set("fixed", {.password = "old", .private_key = "", .passphrase = ""}));
  store::Connection c = Conn("h1", "u");
  c.id = "fixed";
  // The id has a leftover secret but no connection record, so this save counts as new and clears
  // the secret.
  store::Connection fresh = Saved(c);
  EXPECT_EQ(fresh.id, "fixed");
  EXPECT_TRUE(Stored("fixed").IsEmpty());

  store::Connection made = Saved(Conn("h2", "u"), Secret("", "KEY", "pp"));
  // A record without an id is given a generated one of 36 characters, the length of a UUID in text
  // form.
  EXPECT_EQ(made.id.size(), 36u);
  ASSERT_TRUE(made.created_at.has_value());
  EXPECT_EQ(Stored(made.id).private_key, "KEY");

  // Saved again without a secret: kept. With only a password: key and passphrase erased.
  made.name = "renamed";
  // The id now exists, so this is an update: created_at stays and the empty secret leaves the
  // stored key alone.
  store::Connection again = Saved(made);
  EXPECT_EQ(again.created_at, made.created_at);
  EXPECT_EQ(Stored(made.id).private_key, "KEY");
  Saved(made, Secret("pw"));
  store::Credential cred = Stored(made.id);
  EXPECT_EQ(cred.password, "pw");
  EXPECT_EQ(cred.private_key, "");
  EXPECT_EQ(cred.passphrase, "");
  EXPECT_EQ(Call("ConnectionsAPI", "GetStoredPassword", "[\"" + made.id + "\"]"), "\"pw\"");
  // An unknown id reads as an empty password, not as an error.
  EXPECT_EQ(Call("ConnectionsAPI", "GetStoredPassword", R"(["nobody"])"), R"("")");

  // Delete removes the secret too; an id that does not exist is no error.
  ASSERT_EQ(Call("ConnectionsAPI", "Delete", "[\"" + made.id + "\"]"), "null");
  EXPECT_TRUE(Stored(made.id).IsEmpty());
  EXPECT_EQ(Call("ConnectionsAPI", "Delete", R"(["nobody"])"), "null");
  EXPECT_EQ(Call("ConnectionsAPI", "Get", "[\"" + made.id + "\"]"), "!not found");
}

TEST_F(ConnectionsApiTest, RecordsCrossTheBridgeAsStoredWithTheirTimes) {
  // The page's model sends its default zero time for a new record.
  std::string saved = Call("ConnectionsAPI", "Save",
                           R"([{"id":"","name":"n","host":"h","port":2222,"user":"u","authMode":"key","tags":["a"],)"
                           R"("createdAt":"0001-01-01T00:00:00.000Z","updatedAt":"0001-01-01T00:00:00.000Z"},{}])");
  auto j = base::JsonParse(saved);
  ASSERT_TRUE(j && j->is_object()) << saved;
  std::string id = (*j)["id"];
  std::string listed = Call("ConnectionsAPI", "List", "[]");
  // The listing must match the stored record's own JSON byte for byte, wrapped in a list of one.
  EXPECT_EQ(listed, "[" + base::JsonCompact(store::ToJson(app_->connection_store().Get(id).value())) + "]");
  EXPECT_EQ(listed.find("forwardAgent"), std::string::npos);
  // The zero times sent by the page must not be stored as real dates.
  EXPECT_EQ(listed.find("0001-01-01"), std::string::npos);
  // A time that does not parse is refused while the arguments are decoded. The first 40 characters
  // are exactly the expected prefix; the rest, with the field's name and the reason, is left open.
  EXPECT_EQ(Call("ConnectionsAPI", "Save", R"([{"createdAt":"yesterday"},{}])").substr(0, 40),
            "!ConnectionsAPI.Save: argument 1: field ");
}

TEST_F(ConnectionsApiTest, ExportDocumentWithAndWithoutSecrets) {
  // With nothing saved the list is written as null, not [], and no secrets member appears although
  // secrets were asked for.
  EXPECT_EQ(api().ExportConnections(true).value(), "{\n  \"connections\": null\n}");

  store::Connection a = Saved(Conn("a.example", "ann"), Secret("pw<a>"));
  store::Connection b = Saved(Conn("b.example", "bob", "agent"));
  const std::string conns = "  \"connections\": [\n" +
                            base::JsonIndent(base::Json::array({store::ToJson(app_->connection_store().Get(a.id).value()),
                                                                store::ToJson(app_->connection_store().Get(b.id).value())}))
                                .substr(2);
  std::string plain = api().ExportConnections(false).value();
  EXPECT_EQ(plain.find("secrets"), std::string::npos);
  EXPECT_EQ(plain.find("pw"), std::string::npos);

  std::string full = api().ExportConnections(true).value();
  auto doc = base::JsonParse(full).value();
  ASSERT_EQ(doc["connections"].size(), 2u);
  EXPECT_EQ(doc["connections"][0]["createdAt"], base::FormatRfc3339(*a.created_at));
  // Only connections with a secret appear; "<" escaped as everywhere in our JSON.
  EXPECT_EQ(base::JsonCompact(doc["secrets"]), "{\"" + a.id + "\":{\"password\":\"pw\\u003ca\\u003e\"}}");
  EXPECT_FALSE(full.ends_with("\n"));
  // Records sit two levels deep, so their braces are indented by four spaces and their fields by
  // six.
  EXPECT_NE(full.find("\n    {\n      \"id\": "), std::string::npos) << full;

  // The dialog variant writes the same text with mode 0600, also without secrets.
  const std::string path = dir_ + "/out.json";
  // Queues the answer for the next dialog, so it has to come before the call that opens one. A
  // path is a choice, an empty string a cancel, and a leading "!" a failure.
  desktop_->script().Push(path);
  EXPECT_EQ(Call("ConnectionsAPI", "ExportToDialog", "[false]"), "\"" + path + "\"");
  EXPECT_EQ(base::ReadFile(path).value(), plain);
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(desktop_->script().Asked().back().title, "Export connections");
  EXPECT_EQ(desktop_->script().Asked().back().filename, "quillo-connections.json");
  // Cancelled or failed dialogs are no error.
  desktop_->script().Push("");
  // Answers are used up in the order pushed: the export below gets the cancel and the save-file
  // picker gets the failure.
  desktop_->script().Push("!gone");
  EXPECT_EQ(Call("ConnectionsAPI", "ExportToDialog", "[true]"), R"("")");
  EXPECT_EQ(Call("ConnectionsAPI", "PickSaveFileOf", R"(["m","f"])"), R"("")");
}

// Secrets that cannot be read make the export with secrets fail, never leave them out.
TEST_F(ConnectionsApiTest, ExportWithUnreadableSecretsFails) {
  Saved(Conn("a.example", "ann"), Secret("pw-a"));
  // The file is damaged after the save, so the secret exists but cannot be read when the export
  // asks for it.
  WriteDataFile("secrets.json", "{not json");
  auto full = api().ExportConnections(true);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().message().find("export with secrets: read secret of a.example"), std::string::npos)
      << full.error().message();
  const std::string path = dir_ + "/out.json";
  desktop_->script().Push(path);
  EXPECT_NE(Call("ConnectionsAPI", "ExportToDialog", "[true]").find("export with secrets"), std::string::npos);
  // The dialog had already returned a path, so this shows that the document is built completely
  // before the file is touched.
  EXPECT_FALSE(base::ReadFile(path)) << "no file is written";
  EXPECT_TRUE(api().ExportConnections(false)) << "the export without secrets does not need them";
}

TEST_F(ConnectionsApiTest, ImportRoundTripCountsAndRefusals) {
  store::Connection a = Saved(Conn("a.example", "ann"), Secret("pw-a"));
  store::Connection b = Saved(Conn("b.example", "bob", "key"), Secret("", "KEY-B"));
  // Both documents are taken before the deletes. Deleting removes the stored secrets too, so
  // whatever comes back later can come only from the imported text.
  const std::string with = api().ExportConnections(true).value();
  const std::string without = api().ExportConnections(false).value();

  // Into an empty installation: everything new, secrets with it.
  ASSERT_TRUE(api().Delete(a.id));
  ASSERT_TRUE(api().Delete(b.id));
  // The document is itself JSON but travels as one string argument, so it is encoded a second time
  // inside the argument list.
  EXPECT_EQ(Call("ConnectionsAPI", "ImportConnections", base::JsonCompact(base::Json::array({with}))),
            R"({"imported":2,"updated":0,"skipped":0})");
  // Import keeps the creation time from the file and does not stamp a new one.
  EXPECT_EQ(app_->connection_store().Get(a.id).value().created_at, a.created_at);
  EXPECT_EQ(Stored(a.id).password, "pw-a");
  EXPECT_EQ(Stored(b.id).private_key, "KEY-B");
  // The same file again: all updated. Without secrets: stored secrets stay.
  EXPECT_EQ(Call("ConnectionsAPI", "ImportConnections", base::JsonCompact(base::Json::array({with}))),
            R"({"imported":0,"updated":2,"skipped":0})");
  ImportSummary s = api().ImportConnections(without).value();
  EXPECT_EQ(s.updated, 2);
  // A document without secrets says nothing about them, so it must not erase any.
  EXPECT_EQ(Stored(b.id).private_key, "KEY-B");

  // Entries without host or user are skipped; an empty id gets a new one.
  s = api().ImportConnections(R"({"connections":[{"id":"x","host":"","user":"u"},{"id":"y","host":"h"},)"
                              R"({"host":"n.example","user":"nn"}],"secrets":{"":{"password":"p"}},"extra":1})")
          .value();
  EXPECT_EQ(s.imported, 1);
  // "x" has an empty host and "y" has no user. The secret under the empty id and the unknown
  // "extra" member do not make the import fail.
  EXPECT_EQ(s.skipped, 2);
  auto listed = api().List().value();
  // The two restored connections and the new one make three; the new one is appended at the end.
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[2].host, "n.example");
  EXPECT_EQ(listed[2].id.size(), 36u);

  // An id that now names another host loses its stored secret unless the file brings one.
  std::string moved = R"({"connections":[{"id":")" + b.id + R"(","host":"evil.example","user":"bob","authMode":"key"}]})";
  EXPECT_EQ(api().ImportConnections(moved).value().updated, 1);
  EXPECT_TRUE(Stored(b.id).IsEmpty());
  // Here the port moves from 22 to 2200 and the file brings a password, so "new" replaces "pw-a"
  // instead of the secret being dropped.
  std::string moved_port = R"({"connections":[{"id":")" + a.id + R"(","host":"a.example","port":2200,"user":"ann"}],)" +
                           R"("secrets":{")" + a.id + R"(":{"password":"new"}}})";
  EXPECT_EQ(api().ImportConnections(moved_port).value().updated, 1);
  EXPECT_EQ(Stored(a.id).password, "new");

  // Text that is not the document changes nothing.
  const std::string before = base::ReadFile(app_->connection_store().path()).value();
  // The four refusals are text that is not JSON, a list at the top, connections that are not a
  // list, and secrets that are not an object. The last has a valid empty connections list and is
  // still refused.
  for (const char* bad : {"hello", "[1,2]", R"({"connections":{"a":1}})", R"({"connections":[],"secrets":[]})"}) {
    std::string got = Call("ConnectionsAPI", "ImportConnections", base::JsonCompact(base::Json::array({bad})));
    EXPECT_TRUE(got.starts_with("!not a quillo export file: ")) << bad << " → " << got;
  }
  // The file is compared byte for byte, so a refused import must not even rewrite it.
  EXPECT_EQ(base::ReadFile(app_->connection_store().path()).value(), before);

  // From the dialog: a file, a cancel, an unreadable file.
  const std::string path = dir_ + "/in.json";
  ASSERT_TRUE(base::WriteFileAtomic(path, with, 0600));
  // Three answers for the three imports below, used in this order.
  desktop_->script().Push(path);
  desktop_->script().Push("");
  desktop_->script().Push(dir_ + "/missing.json");
  EXPECT_EQ(Call("ConnectionsAPI", "ImportFromDialog", "[]"), R"({"imported":0,"updated":2,"skipped":0})");
  EXPECT_EQ(desktop_->script().Asked().back().title, "Import connections");
  // A cancel is reported as a summary of zeros, so the page cannot mistake it for a failure; the
  // unreadable file after it is a real error.
  EXPECT_EQ(Call("ConnectionsAPI", "ImportFromDialog", "[]"), R"({"imported":0,"updated":0,"skipped":0})");
  EXPECT_TRUE(Call("ConnectionsAPI", "ImportFromDialog", "[]").starts_with("!"));
}

// Adds nothing to its base; the separate suite name groups the tests that need the test sshd.
class ConnectionsSshTest : public ConnectionsApiTest {};

TEST_F(ConnectionsSshTest, TestUsesTheStoredSecretAndReportsTheFingerprint) {
  QUILLO_SSH_ENV(env);
  store::Connection c = Saved(Conn(env.host, env.user, "password", env.port), Secret(env.password));
  // An empty secret makes Test fall back to the stored one.
  TestResult ok = api().Test(c, {}).value();
  EXPECT_TRUE(ok.ok) << ok.message;
  EXPECT_EQ(ok.message, "connected");
  // The expected value is computed from the server's public key file, independently of the client
  // code under test.
  EXPECT_EQ(ok.fingerprint, sshconn::testing::KeygenFingerprint(env.host_keys_dir + "/main_ed25519.pub"));

  // A given secret takes precedence over the stored one. The rejected login is an ordinary result
  // with ok false, not an error, so value() is still valid.
  TestResult bad = api().Test(c, Secret("wrong")).value();
  EXPECT_FALSE(bad.ok);
  EXPECT_FALSE(bad.message.empty());
  std::string json = Call("ConnectionsAPI", "Test", "[" + base::JsonCompact(store::ToJson(c)) + R"(,{"password":"wrong"}])");
  // An empty fingerprint is left out of the JSON. The text must equal that of the typed call, so
  // the same failure has to give the same message twice.
  EXPECT_EQ(json, R"({"ok":false,"message":)" + base::JsonCompact(bad.message) + "}");
}

TEST_F(ConnectionsSshTest, OpenWithStoredPasswordOrKeyAndAskForMissingSecrets) {
  QUILLO_SSH_ENV(env);
  store::Connection pw = Saved(Conn(env.host, env.user, "password", env.port), Secret(env.password));
  store::Connection key = Saved(Conn(env.host, env.user, "key", env.port), Secret("", sshconn::testing::ReadFileOrDie(env.key_path)));
  // Both ways of logging in go through the same steps: open registers the session, dial connects
  // it, and input and output then flow by its id.
  for (const auto* c : {&pw, &key}) {
    std::string opened = Call("ConnectionsAPI", "OpenSession", "[\"" + c->id + "\",80,24]");
    auto info = base::JsonParse(opened);
    ASSERT_TRUE(info && info->is_object()) << opened;
    // The session id is generated, so it is read from the answer and put back into the expected
    // text.
    const std::string id = (*info)["id"];
    EXPECT_EQ(opened, R"({"id":")" + id + R"(","host":")" + env.host + R"(","user":")" + env.user + R"(","title":")" +
                          env.host + R"(","kind":"ssh","cols":80,"rows":24})");
    ASSERT_EQ(Call("ConnectionsAPI", "Dial", "[\"" + id + "\"]"), "null");
    ASSERT_EQ(Call("ConnectionsAPI", "Dial", "[\"" + id + "\"]"), "null");  // connected already: nothing
    // The remote shell has to work out 40+2. The typed line echoed by the terminal does not
    // contain "opened-42", so finding it proves that the command ran.
    ASSERT_TRUE(app_->ssh().WriteInput(id, "echo opened-$((40+2))\n"));
    EXPECT_TRUE(WaitOutput(id, "opened-42")) << c->auth_mode;
    ASSERT_TRUE(app_->ssh().Disconnect(id));
  }

  store::Connection no_pw = Saved(Conn(env.host, env.user, "password", env.port));
  // This record has a secret, but not the kind its mode needs. The mode decides what is asked for,
  // so the stored password does not help.
  store::Connection no_key = Saved(Conn(env.host, env.user, "key", env.port), Secret("only-a-password"));
  auto missing = api().OpenSession(no_pw.id, 80, 24);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "secret required: password");
  // Code can test for this error by identity and need not compare its text.
  EXPECT_TRUE(base::Is(missing.error(), kSecretRequired));
  EXPECT_EQ(Call("ConnectionsAPI", "OpenSession", "[\"" + no_key.id + "\",80,24]"), "!secret required: private key");
  EXPECT_EQ(Call("ConnectionsAPI", "OpenSession", R"(["nobody",80,24])"), "!not found");
  // A refused open must not leave a half-made session registered.
  EXPECT_TRUE(app_->ssh().List().empty());

  // An empty mode is not checked here: it opens and fails at the dial, which unregisters it.
  store::Connection empty_mode = Saved(Conn(env.host, env.user, "", env.port));
  auto reg = api().OpenSession(empty_mode.id, 80, 24);
  ASSERT_TRUE(reg) << reg.error().message();
  EXPECT_TRUE(Call("ConnectionsAPI", "Dial", "[\"" + reg->id + "\"]").starts_with("!"));
  // The failed dial removed the session, so a second dial with the same id no longer finds it.
  EXPECT_EQ(Call("ConnectionsAPI", "Dial", "[\"" + reg->id + "\"]"), "!session not found");

  // With a secret given: it is stored before the dial, whatever the dial does.
  auto with = api().OpenSessionWithSecret(no_pw.id, Secret(env.password), 100, 30);
  ASSERT_TRUE(with) << with.error().message();
  EXPECT_EQ(with->cols, 100);
  EXPECT_EQ(Stored(no_pw.id).password, env.password);
  ASSERT_TRUE(api().Dial(with->id));
  // The earlier call stored the password, so the same connection now opens without asking.
  EXPECT_TRUE(api().OpenSession(no_pw.id, 80, 24));
}

TEST_F(ConnectionsSshTest, AChangedHostKeyIsRefusedUntilAccepted) {
  QUILLO_SSH_ENV(env);
  // Uses an sshd of its own, so that its host key can be swapped without disturbing the one other
  // tests use.
  sshconn::testing::SpareSshd sshd(env);
  const int port = sshd.Start("main");
  ASSERT_GT(port, 0);
  store::Connection c = Saved(Conn(env.host, env.user, "password", port), Secret(env.password));
  // The first contact records the "main" key for this address; without it there would be nothing
  // to mismatch later.
  ASSERT_TRUE(api().Test(c, {}).value().ok);

  sshd.Stop();
  // The restart has to reuse the port. Known keys are kept per host and port, so another port
  // would look like a new host and not a changed key.
  ASSERT_EQ(sshd.Start("alt", port), port);
  const std::string got = sshconn::testing::KeygenFingerprint(env.host_keys_dir + "/alt_ed25519.pub");
  auto info = api().OpenSession(c.id, 80, 24).value();
  base::Status dial = api().Dial(info.id);
  ASSERT_FALSE(dial);
  const std::string host_id = "127.0.0.1:" + std::to_string(port);
  EXPECT_TRUE(dial.error().message().starts_with("host key mismatch for " + host_id + ": expected ")) << dial.error().message();
  EXPECT_TRUE(dial.error().message().ends_with(", got " + got));

  // Accepting takes the fingerprint that the server presented at the refused dial; a different one
  // is turned down.
  EXPECT_TRUE(Call("ConnectionsAPI", "AcceptHostKey", "[\"" + host_id + "\",\"SHA256:nope\"]").starts_with("!"));
  ASSERT_EQ(Call("ConnectionsAPI", "AcceptHostKey", "[\"" + host_id + "\",\"" + got + "\"]"), "null");
  // The refused dial ended its session, so a new one is opened before dialling again.
  info = api().OpenSession(c.id, 80, 24).value();
  ASSERT_TRUE(api().Dial(info.id));
  ASSERT_TRUE(app_->ssh().WriteInput(info.id, "echo accepted\n"));
  EXPECT_TRUE(WaitOutput(info.id, "accepted"));
}

}  // namespace
}  // namespace quillo::app
