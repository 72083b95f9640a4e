/*
 * Runs CredentialStore against a real file in a temporary folder and checks what it writes, what
 * it reads back and when it leaves the file alone. Credentials are stored as sealed JSON under
 * "conn:" plus the id, single secrets under "secret:" plus the key, so the tests look at the file
 * itself as well as at the store's answers. Several tests rewrite the file between store calls,
 * and the same store object then has to see the new content. gtest builds a new fixture for each
 * test, so no file carries over.
 */
#include "store/credential_store.h"

#include <gtest/gtest.h>

#include "base/secret.h"
#include "store/store_testing.h"

namespace quillo::store {
namespace {

using testing::Inode;
using testing::Mode;
using testing::Names;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

class CredentialStoreTest : public ::testing::Test {
 protected:
  // gtest calls this after the fixture is constructed, so store_ already exists when the test
  // environment is set up.
  void SetUp() override { testing::UseTestEnvironment(); }

  // The file's members as stored.
  base::Json Stored() {
    // The file is read again on each call, so a test sees what is on disk at that moment. A parse
    // failure fails the test but still yields a default Json, so the caller can run on.
    auto doc = base::JsonParse(ReadAll(path_));
    EXPECT_TRUE(doc);
    return doc ? *doc : base::Json();
  }

  // The order of these members matters: path_ is built from dir_, and store_ from path_.
  TempDir dir_;
  std::string path_ = dir_.File("secrets.json");
  CredentialStore store_{path_};
};

TEST_F(CredentialStoreTest, SecretsAreSealedAtRestAndReadBackPlain) {
  ASSERT_TRUE(store_.Set("c1", Credential{.password = "hunter2-pw", .private_key = "", .passphrase = "pp-7"}));
  ASSERT_TRUE(store_.SetSecret("ai:p1", "sk-live-KEY"));
  ASSERT_TRUE(store_.SetSecret("db:d1", "db-pass"));

  const std::string raw = ReadAll(path_);
  // The last word is a field name, not a secret: finding it would mean that the credential's JSON
  // lies in the file unsealed.
  for (const char* secret : {"hunter2-pw", "pp-7", "sk-live-KEY", "db-pass", "password"}) {
    EXPECT_EQ(raw.find(secret), std::string::npos) << secret << " readable in " << raw;
  }
  EXPECT_EQ(Mode(path_), 0600u);
  base::Json doc = Stored();
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    keys.push_back(it.key());
    EXPECT_TRUE(base::IsSealed(it.value().get<std::string>()));
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"conn:c1", "secret:ai:p1", "secret:db:d1"}));
  // Calling back() on an empty string is undefined, so the test has to stop here if nothing was
  // written.
  ASSERT_FALSE(raw.empty());
  EXPECT_NE(raw.back(), '\n');

  auto cred = store_.Get("c1");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->password, "hunter2-pw");
  EXPECT_EQ(cred->passphrase, "pp-7");
  EXPECT_TRUE(cred->private_key.empty());
  // The credential's own JSON is compact with empty fields left out.
  auto opened = base::OpenSecret(doc["conn:c1"].get<std::string>());
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, R"({"password":"hunter2-pw","passphrase":"pp-7"})");
  EXPECT_EQ(*store_.GetSecret("ai:p1"), "sk-live-KEY");
}

TEST_F(CredentialStoreTest, AbsentValuesAreEmptyNotErrors) {
  // A file of length zero, a JSON null and an empty object all count as a store without entries.
  for (const char* text : {"", "null", "{}"}) {
    WriteAll(path_, text);
    auto cred = store_.Get("nobody");
    ASSERT_TRUE(cred) << text;
    EXPECT_TRUE(cred->IsEmpty());
    auto secret = store_.GetSecret("ai:none");
    ASSERT_TRUE(secret);
    EXPECT_EQ(*secret, "");
  }
  // A missing file is treated like an empty one, so Get still succeeds.
  std::filesystem::remove(path_);
  EXPECT_TRUE(store_.Get("nobody"));
}

TEST_F(CredentialStoreTest, RemovingWhatIsAbsentWritesNothing) {
  // No file: an empty credential and removals leave it absent.
  ASSERT_TRUE(store_.Set("c1", Credential{}));
  ASSERT_TRUE(store_.Delete("c1"));
  ASSERT_TRUE(store_.RemoveSecret("ai:x"));
  ASSERT_TRUE(store_.SetSecret("ai:x", ""));
  EXPECT_FALSE(std::filesystem::exists(path_));

  ASSERT_TRUE(store_.SetSecret("ai:keep", "k"));
  ino_t before = Inode(path_);
  ASSERT_TRUE(store_.Set("c1", Credential{}));
  ASSERT_TRUE(store_.Delete("c1"));
  ASSERT_TRUE(store_.RemoveSecret("ai:x"));
  // The same inode shows that the three calls above did not put a new file in place of the old
  // one.
  EXPECT_EQ(Inode(path_), before) << "file was rewritten";

  ASSERT_TRUE(store_.Set("c1", Credential{.password = "p"}));
  ASSERT_TRUE(store_.Set("c1", Credential{}));  // empty removes the stored one
  EXPECT_FALSE(Stored().contains("conn:c1"));
  ASSERT_TRUE(store_.RemoveSecret("ai:keep"));
  // Removing the last key leaves a file with an empty object; the file itself is not deleted.
  EXPECT_EQ(ReadAll(path_), "{}");
}

TEST_F(CredentialStoreTest, PlainValuesOfAnOlderFileAreReadThenSealed) {
  // Both values are unsealed here. The credential is JSON text inside a JSON string, hence the
  // escaped quotes.
  WriteAll(path_, R"({
  "conn:old": "{\"password\":\"legacy-pw\",\"privateKey\":\"-----BEGIN KEY-----\"}",
  "secret:ai:claude": "legacy-key"
})");
  auto cred = store_.Get("old");
  ASSERT_TRUE(cred) << cred.error().message();
  EXPECT_EQ(cred->password, "legacy-pw");
  EXPECT_EQ(cred->private_key, "-----BEGIN KEY-----");
  EXPECT_EQ(*store_.GetSecret("ai:claude"), "legacy-key");

  // Setting an unrelated key is enough to seal the old values too. Both contain "legacy", so one
  // search of the raw text covers them.
  ASSERT_TRUE(store_.SetSecret("db:new", "fresh"));
  const std::string raw = ReadAll(path_);
  EXPECT_EQ(raw.find("legacy"), std::string::npos) << raw;
  base::Json doc = Stored();
  for (auto it = doc.begin(); it != doc.end(); ++it) EXPECT_TRUE(base::IsSealed(it.value().get<std::string>()));
  EXPECT_EQ(store_.Get("old")->password, "legacy-pw");
  EXPECT_EQ(*store_.GetSecret("ai:claude"), "legacy-key");
}

TEST_F(CredentialStoreTest, SealedValueThatFailsToOpenIsAnErrorAndIsKept) {
  ASSERT_TRUE(store_.Set("c1", Credential{.password = "pw"}));
  auto sealed = base::SealSecret("other");
  ASSERT_TRUE(sealed);
  std::string broken = *sealed;
  // The replacement depends on the present character, so the value is sure to change: a fixed 'A'
  // would do nothing where an 'A' already stood.
  broken[broken.size() - 3] = broken[broken.size() - 3] == 'A' ? 'B' : 'A';  // tamper with the tag
  base::Json doc = Stored();
  // The broken value is put into the file directly, because the store seals whatever it is given.
  doc["conn:bad"] = broken;
  WriteAll(path_, base::JsonIndent(doc));

  auto cred = store_.Get("bad");
  ASSERT_FALSE(cred);
  EXPECT_TRUE(store_.Get("c1")) << "other keys still open";
  // A change of another key neither drops nor alters the value that cannot be opened.
  ASSERT_TRUE(store_.SetSecret("ai:p", "k"));
  EXPECT_EQ(Stored()["conn:bad"], broken);
  EXPECT_FALSE(store_.Get("bad"));
}

TEST_F(CredentialStoreTest, DamagedFileFailsEveryOperationAndIsKept) {
  // The three texts are damaged in different ways: cut off, a list in place of the object, and a
  // number in place of a string value.
  for (const char* text : {"{", "[]", R"({"conn:a": 5})"}) {
    WriteAll(path_, text);
    auto cred = store_.Get("a");
    ASSERT_FALSE(cred) << text;
    // With a start position of 0, rfind can match only at the very beginning, so this checks the
    // prefix and leaves the rest of the message open.
    EXPECT_EQ(cred.error().message().rfind("parse secrets file: ", 0), 0u) << cred.error().message();
    EXPECT_FALSE(store_.SetSecret("ai:p", "k"));
    EXPECT_FALSE(store_.Delete("a"));
    EXPECT_EQ(ReadAll(path_), text);
  }
}

TEST_F(CredentialStoreTest, FailedWriteLeavesTheOldFileWhole) {
  ASSERT_TRUE(store_.SetSecret("ai:p", "k"));
  const std::string before = ReadAll(path_);
  {
    // Ten bytes above the present size cannot hold a secret of 4096 bytes, so the write has to
    // fail. The inner block destroys the limit before the checks that follow.
    testing::FileSizeLimit limit(before.size() + 10);
    EXPECT_FALSE(store_.SetSecret("ai:big", std::string(4096, 'k')));
  }
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"secrets.json"});
}

}  // namespace
}  // namespace quillo::store
