// Host-key trust. Every connection checks the server's key through one HostKeyChecker:
// trust on first use or, in strict mode, only keys already known. Trusted keys are kept in
// the program's own "known_hosts" (OpenSSH's line format, so OpenSSH tools can read it);
// the user's own OpenSSH file seeds the checker read-only. A changed key becomes pending
// and fails the connection with the mismatch text, which the page matches and answers by
// asking the user, who may then Accept the new key.
//
// Host identity: the TCP peer's address and port ("192.0.2.10:22", "[2001:db8::1]:2200"),
// so two names of one address share an entry. The dialled name is looked up as well (most
// users' own files name hosts by name); a key is trusted when every entry found for the
// address or the name holds it. New lines name both ("name,addr", "[name]:p,[addr]:p") so
// OpenSSH finds them by name too; errors and the page's acceptance use the address.
// As in OpenSSH, host names match without regard to case, and an identity may hold one key
// of each type: only entries of the presented key's type can disagree with it. A key named
// by an "@revoked" line (its host patterns matching the name or the address) is refused in
// every policy and can never be accepted.
// Lines of the program's own file that this reader does not use (hashed, marked, comments,
// keys it cannot parse) are written back unchanged; only a file that cannot be read at all
// is left untouched, and then `on_unsaved` is told once that trust will not be kept.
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
#include <vector>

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
// "host key is revoked in known_hosts"; the returned error adds ": <identity> <fingerprint>".
extern const base::Error kHostKeyRevoked;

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
  // `on_unsaved` (may be empty) hears, once, that a key trusted now cannot be written down.
  static std::shared_ptr<HostKeyChecker> Make(std::shared_ptr<const base::Logger> log, std::string path,
                                              const std::string& user_path,
                                              std::function<void(const std::string&)> on_unsaved = {});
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
  struct RevokedKey {
    std::vector<std::string> patterns;  // lower case; "!" negates
    std::string key;
  };
  struct Pending {
    TrustedKey key;
    std::string name_id;  // the dialled name's identity when it differs from the address's
  };
  // One line of the program's own file, kept so a rewrite loses nothing.
  struct OwnLine {
    std::string text;                // as read, trimmed; written back when nothing changed
    std::vector<std::string> hosts;  // host entries; empty for a line we do not use
    std::string key;                 // wire encoding of the line's key
    std::string rest;                // comment fields after the key
  };

  HostKeyChecker(std::shared_ptr<const base::Logger> log, std::string path,
                 std::function<void(const std::string&)> on_unsaved);
  // Stores the file's keys; `lines` (own file only) receives every line.
  base::Result<std::size_t> LoadFile(const std::string& path, bool seeded, std::vector<OwnLine>* lines) REQUIRES(mu_);
  // Trusts `key` under the given identities and adds the line that names them.
  void TrustLocked(const std::vector<std::string>& ids, const std::string& key, const std::string& fp) REQUIRES(mu_);
  bool RevokedLocked(const std::vector<std::string>& ids, std::string_view key) REQUIRES(mu_);
  void PersistLocked() REQUIRES(mu_);
  void TellUnsaved(const std::string& why) REQUIRES(mu_);

  const std::shared_ptr<const base::Logger> log_;
  const std::string path_;
  base::Mutex mu_;
  // One key of each type per identity, the first one read winning.
  std::map<std::string, std::vector<TrustedKey>, std::less<>> seen_ GUARDED_BY(mu_);
  std::vector<RevokedKey> revoked_ GUARDED_BY(mu_);
  std::map<std::string, Pending, std::less<>> pending_ GUARDED_BY(mu_);
  std::vector<OwnLine> lines_ GUARDED_BY(mu_);
  bool strict_ GUARDED_BY(mu_) = false;
  // Set when the program's own file exists but could not be read: it is then never
  // rewritten, since a rewrite would drop the entries we could not read.
  std::optional<base::Error> frozen_ GUARDED_BY(mu_);
  const std::function<void(const std::string&)> on_unsaved_;
  bool told_unsaved_ GUARDED_BY(mu_) = false;
};

}  // namespace quillo::sshconn
