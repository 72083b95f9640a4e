/*
 * Keeps credentials and named secrets in one JSON file, with nothing cached between calls. The
 * public methods build a prefixed key and go through GetItem, SetItem or RemoveItem, which take
 * the lock, load the whole file with ReadLocked and, for a change, put it all back with
 * WriteLocked. A failed read ends the operation before any write, so a file that cannot be parsed
 * is not replaced by a nearly empty one.
 */
#include "store/credential_store.h"

#include <utility>

#include "base/files.h"
#include "base/secret.h"
#include "store/record_json.h"
#include "store/store_file.h"

namespace quillo::store {
namespace {

// The prefixes keep the two groups of names apart in one flat object: connection "a" becomes
// "conn:a" and secret "a" becomes "secret:a", so neither can overwrite the other.
constexpr std::string_view kConnPrefix = "conn:";
constexpr std::string_view kSecretPrefix = "secret:";

std::string Key(std::string_view prefix, std::string_view name) {
  std::string key(prefix);
  key += name;
  return key;
}

}  // namespace

base::Json ToJson(const Credential& c) {
  base::Json j = base::Json::object();
  if (!c.password.empty()) j["password"] = c.password;
  if (!c.private_key.empty()) j["privateKey"] = c.private_key;
  if (!c.passphrase.empty()) j["passphrase"] = c.passphrase;
  return j;
}

base::Status FromJson(const base::Json& j, Credential& out) {
  return DecodeObject(j, [&] {
    return FirstError({base::JsonGet(j, "password", out.password), base::JsonGet(j, "privateKey", out.private_key),
                       base::JsonGet(j, "passphrase", out.passphrase)});
  });
}

CredentialStore::CredentialStore(std::string path) : path_(std::move(path)) {}

base::Status CredentialStore::Set(std::string_view conn_id, const Credential& cred) {
  std::string key = Key(kConnPrefix, conn_id);
  // Without this test an empty credential would be stored as a sealed "{}" and its key would stay
  // in the file.
  if (cred.IsEmpty()) return RemoveItem(key);
  return SetItem(key, base::JsonCompact(ToJson(cred)));
}

base::Result<Credential> CredentialStore::Get(std::string_view conn_id) const {
  auto value = GetItem(Key(kConnPrefix, conn_id));
  if (!value) return base::Fail(value.error());
  Credential cred;
  // GetItem answers a missing key with empty text. That is not valid JSON, so parsing it would
  // turn "nothing saved" into an error.
  if (value->empty()) return cred;
  auto doc = base::JsonParse(*value);
  if (!doc) return base::Fail(base::Error::Wrap("unmarshal credential", doc.error()));
  if (auto ok = FromJson(*doc, cred); !ok) return base::Fail(base::Error::Wrap("unmarshal credential", ok.error()));
  return cred;
}

base::Status CredentialStore::Delete(std::string_view conn_id) { return RemoveItem(Key(kConnPrefix, conn_id)); }

base::Status CredentialStore::SetSecret(std::string_view name, std::string_view value) {
  std::string key = Key(kSecretPrefix, name);
  if (value.empty()) return RemoveItem(key);
  return SetItem(key, value);
}

base::Result<std::string> CredentialStore::GetSecret(std::string_view name) const {
  return GetItem(Key(kSecretPrefix, name));
}

base::Status CredentialStore::RemoveSecret(std::string_view name) { return RemoveItem(Key(kSecretPrefix, name)); }

base::Result<std::string> CredentialStore::GetItem(const std::string& key) const {
  base::MutexLock lock(&mu_);
  auto items = ReadLocked();
  if (!items) return base::Fail(items.error());
  auto it = items->find(key);
  // A missing key and an empty stored value count as the same thing, and neither reaches
  // OpenSecret.
  if (it == items->end() || it->second.empty()) return std::string();
  auto plain = base::OpenSecret(it->second);
  if (!plain) return base::Fail(base::Error::Wrap("open secret " + key, plain.error()));
  return plain;
}

base::Status CredentialStore::SetItem(const std::string& key, std::string_view value) {
  base::MutexLock lock(&mu_);
  auto items = ReadLocked();
  if (!items) return base::Fail(items.error());
  // Sealing comes before the write, so a failure here leaves the old value in the file. The error
  // names the key, not the value.
  auto sealed = base::SealSecret(value);
  if (!sealed) return base::Fail(base::Error::Wrap("seal secret " + key, sealed.error()));
  (*items)[key] = std::move(*sealed);
  return WriteLocked(*items);
}

base::Status CredentialStore::RemoveItem(const std::string& key) {
  base::MutexLock lock(&mu_);
  auto items = ReadLocked();
  if (!items) return base::Fail(items.error());
  // When nothing was erased the file is not rewritten, so plain values in it also stay plain until
  // a later change.
  if (items->erase(key) == 0) return base::Ok();
  return WriteLocked(*items);
}

base::Result<CredentialStore::Map> CredentialStore::ReadLocked() const {
  auto text = ReadStoreFile(path_);
  if (!text) return base::Fail(text.error());
  Map items;
  // Having no text at all is not a failure: the map starts empty and the first SetItem can write
  // the file.
  if (!*text) return items;
  auto doc = base::JsonParse(**text);
  if (!doc) return base::Fail(base::Error::Wrap("parse secrets file", doc.error()));
  if (doc->is_null()) return items;
  if (!doc->is_object()) {
    return base::Fail(base::Error::Wrap("parse secrets file",
                                        base::Error(std::string("json: want object, got ") + doc->type_name())));
  }
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // One member that is not a string fails the whole read. WriteLocked rebuilds the file from
    // this map alone, so a member skipped here would be lost at the next write.
    if (!it.value().is_string()) {
      return base::Fail(base::Error::Wrap(
          "parse secrets file",
          base::Error("json: member \"" + it.key() + "\": want string, got " + it.value().type_name())));
    }
    items[it.key()] = it.value().get<std::string>();
  }
  return items;
}

// Seals what an older version left in the clear, then replaces the file atomically.
base::Status CredentialStore::WriteLocked(Map& items) const {
  for (auto& [key, value] : items) {
    // Sealed values pass through unchanged, since sealing them again would make one later
    // OpenSecret return sealed text. Empty values stay empty, which GetItem reads as no secret.
    if (value.empty() || base::IsSealed(value)) continue;
    auto sealed = base::SealSecret(value);
    if (!sealed) return base::Fail(base::Error::Wrap("seal secret " + key, sealed.error()));
    value = std::move(*sealed);
  }
  base::Json doc = base::Json::object();
  for (const auto& [key, value] : items) doc[key] = value;
  return WriteStoreJson(path_, doc);
}

}  // namespace quillo::store
