// The credential store on "secrets.json": every secret of the program, kept apart from the
// records that use it, as one flat JSON object of texts with sorted keys.
//
//   "conn:" + connection id   the connection's Credential as compact JSON
//   "secret:" + name          a named secret ("ai:" + provider id, "db:" + database id)
//
// Values are sealed for this user (base/secret.h) before they are written; keys stay plain.
// A plain value of an older file is read as it stands and sealed at the file's next write.
// A sealed value that cannot be opened is an error: it is never returned as a secret and
// never dropped from the file.
//
// Thread safety: every method may be called from any thread; all are serialised on the
// store's lock, which is held across the whole read, change and atomic replace.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "base/error.h"
#include "base/json.h"

namespace quillo::store {

// The secrets of one saved SSH connection.
struct Credential {
  std::string password;
  std::string private_key;
  std::string passphrase;

  bool IsEmpty() const { return password.empty() && private_key.empty() && passphrase.empty(); }
};

// "password", "privateKey", "passphrase", each left out when empty.
base::Json ToJson(const Credential& c);
base::Status FromJson(const base::Json& j, Credential& out);

class CredentialStore {
 public:
  // Only records the path.
  explicit CredentialStore(std::string path);

  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  const std::string& path() const { return path_; }

  // Stores `cred` under "conn:" + id; an empty credential removes the key instead.
  base::Status Set(std::string_view conn_id, const Credential& cred);
  // The stored credential; an empty one when there is none.
  base::Result<Credential> Get(std::string_view conn_id) const;
  // Removes "conn:" + id; a missing key is no error.
  base::Status Delete(std::string_view conn_id);

  // Stores a non-empty value under "secret:" + name; an empty value removes the key.
  base::Status SetSecret(std::string_view name, std::string_view value);
  // The value under "secret:" + name; empty when there is none.
  base::Result<std::string> GetSecret(std::string_view name) const;
  // Removes "secret:" + name; a missing key is no error.
  base::Status RemoveSecret(std::string_view name);

 private:
  using Map = std::map<std::string, std::string>;  // key -> value as stored (sealed or plain)

  base::Result<std::string> GetItem(const std::string& key) const;
  base::Status SetItem(const std::string& key, std::string_view value);
  base::Status RemoveItem(const std::string& key);

  base::Result<Map> ReadLocked() const REQUIRES(mu_);
  base::Status WriteLocked(Map& items) const REQUIRES(mu_);

  const std::string path_;
  mutable base::Mutex mu_;  // serialises the reads and writes of the file
};

}  // namespace quillo::store
