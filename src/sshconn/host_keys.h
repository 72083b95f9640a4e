// Host-key trust. Every connection checks the server's key through one HostKeyChecker:
// trust on first use or, in strict mode, only keys already known. Trusted keys are kept in
// the program's own "known_hosts" (OpenSSH's line format, so OpenSSH tools can read it);
// the user's own OpenSSH file seeds the checker read-only. A changed key becomes pending
// and fails the connection with the mismatch text, which the page matches and answers by
// asking the user, who may then Accept the new key.
//
// Host identity: the TCP peer's address and port ("192.0.2.10:22", "[2001:db8::1]:2200"),
// not the typed name, so two names of one address share an entry.
//
// Thread safety: every method may be called from any thread; one lock serialises checks,
// acceptances and file writes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/mutex.h"
#include "base/log.h"

namespace quillo::sshconn {

// What a dial asks about the server's key. `hostname` is the dialled address, `remote` the
// TCP peer's address (may be empty), `key` the key's SSH wire encoding.
struct HostKeyCallback {
  std::function<base::Status(std::string_view hostname, std::string_view remote, std::string_view key)> check;
  // The key type already trusted for this host, or "": offered first in the key exchange
  // so a host with several keys is not reported changed because another type was agreed.
  std::function<std::string(std::string_view hostname, std::string_view remote)> known_type;
};

// Wrapped by the mismatch error, whose own text is the page's contract:
// "host key mismatch for %s: expected %s, got %s".
extern const base::Error kHostKeyMismatch;
// "host key not found in known_hosts (strict mode rejects unknown hosts)"; the returned
// error adds ": <identity> <fingerprint>".
extern const base::Error kUnknownHostStrict;

// "SHA256:" + unpadded standard base64 of the SHA-256 of the wire encoding.
std::string Fingerprint(std::string_view key);
// The identity for a dialled address and peer address (see above).
std::string HostKeyId(std::string_view hostname, std::string_view remote);
// One known_hosts line without its line feed: host field, key type, base64 key.
std::string KnownHostsLine(std::string_view host_id, std::string_view key);
// The key type named inside a wire encoding; "ssh-ed25519" when it cannot be read.
std::string KeyTypeOf(std::string_view key);

class HostKeyChecker : public std::enable_shared_from_this<HostKeyChecker> {
 public:
  // Loads `path` (the program's file; empty keeps keys in memory only), then the user's
  // file `user_path` as seeded keys (empty: none). Use Make.
  static std::shared_ptr<HostKeyChecker> Make(std::shared_ptr<const base::Logger> log, std::string path,
                                              const std::string& user_path);
  // The user's own file: $HOME/.ssh/known_hosts, or "" when there is no home folder.
  static std::string UserKnownHostsPath();

  void SetStrict(bool strict);
  base::Status Check(std::string_view hostname, std::string_view remote, std::string_view key);
  std::string KnownType(std::string_view hostname, std::string_view remote);
  // Trusts the pending key of `host_id` when its fingerprint is `fingerprint` exactly.
  base::Status Accept(std::string_view host_id, std::string_view fingerprint);
  // This checker's Check and KnownType; the callback keeps the checker alive.
  HostKeyCallback Callback();

 private:
  struct TrustedKey {
    std::string key;
    std::string fingerprint;
    bool seeded = false;
  };
  struct LoadResult {
    std::size_t stored = 0;
    std::optional<base::Error> unparsable;  // set when a line could not be understood
  };

  HostKeyChecker(std::shared_ptr<const base::Logger> log, std::string path);
  base::Result<LoadResult> LoadFile(const std::string& path, bool seeded) REQUIRES(mu_);
  void PersistLocked() REQUIRES(mu_);

  const std::shared_ptr<const base::Logger> log_;
  const std::string path_;
  base::Mutex mu_;
  std::map<std::string, TrustedKey, std::less<>> seen_ GUARDED_BY(mu_);
  std::map<std::string, TrustedKey, std::less<>> pending_ GUARDED_BY(mu_);
  bool strict_ GUARDED_BY(mu_) = false;
  // Set when the program's own file exists but could not be read or understood: it is
  // then never rewritten, since a rewrite would drop the entries we could not read.
  std::optional<base::Error> frozen_ GUARDED_BY(mu_);
};

}  // namespace quillo::sshconn
