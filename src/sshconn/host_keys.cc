/*
 * Settles whether a server's key is trusted and writes new trust to a known_hosts file. A host has
 * two spellings here: an identity such as "h:2200", under which keys are looked up, and a file
 * entry such as "[h]:2200"; HostKeyId and IdFromField make the first, HostField turns it into the
 * second. Loading fills seen_, which decides, and lines_, which is what gets written back, so
 * TrustLocked changes both before PersistLocked runs. A changed key goes from Check into pending_,
 * and Accept can take it only from there.
 */
#include "sshconn/host_keys.h"

#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/ids.h"

namespace quillo::sshconn {

const base::Error kHostKeyMismatch("host key mismatch");
const base::Error kUnknownHostStrict("host key not found in known_hosts (strict mode rejects unknown hosts)");
const base::Error kHostKeyRevoked("host key is revoked in known_hosts");

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

// "h:p" or "[h]:p" (the brackets required when h has a colon); nullopt otherwise.
std::optional<HostPort> SplitHostId(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    std::size_t close = s.find(']');
    // The size test comes before s[close + 1], so "[h]" is turned away without reading past its
    // end. For "[::1]:2200" close is 4, which gives host "::1" and port "2200".
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(s.substr(1, close - 1)), std::string(s.substr(close + 2))};
  }
  std::size_t colon = s.rfind(':');
  // A second colon means a bare IPv6 address, where host and port cannot be told apart:
  // "2001:db8::1" gives nullopt, while "h:22" gives "h" and "22".
  if (colon == std::string_view::npos || s.find(':') != colon) return std::nullopt;
  return HostPort{std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// Host names are case-blind, as DNS and OpenSSH's matching are.
std::string JoinId(std::string_view host, std::string_view port) {
  // Dialled addresses and file entries both end up here, so they must come out alike to be found:
  // "H" and "22" give "h:22", "2001:DB8::1" and "22" give "[2001:db8::1]:22".
  std::string id;
  if (host.find(':') != std::string_view::npos) {
    id.append("[").append(Lower(host)).append("]");
  } else {
    id.append(Lower(host));
  }
  return id.append(":").append(port);
}

// One host entry of a known_hosts line to an identity.
std::string IdFromField(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close != std::string_view::npos) {
      std::string_view host = entry.substr(1, close - 1);
      std::string_view rest = entry.substr(close + 1);
      // "[h]:2200" becomes "h:2200"; "[h]" and "[h]:" name no port and get 22.
      if (!rest.empty() && rest.front() == ':') rest.remove_prefix(1);
      return JoinId(host, rest.empty() ? std::string_view("22") : rest);
    }
  }
  return JoinId(entry, "22");
}

// An identity written as a known_hosts host entry: bare for port 22, else "[h]:p".
std::string HostField(std::string_view host_id) {
  // An identity that cannot be split is used as it stands. "[2001:db8::1]:22" loses its brackets
  // with its port, and IdFromField puts both back.
  std::optional<HostPort> hp = SplitHostId(host_id);
  if (!hp) return std::string(host_id);
  return hp->port == "22" ? hp->host : "[" + hp->host + "]:" + hp->port;
}

bool IsPattern(std::string_view entry) { return entry.find_first_of("*?!") != std::string_view::npos; }

// OpenSSH's host patterns: "*" any run of characters, "?" any one.
bool WildcardMatch(std::string_view text, std::string_view pattern) {
  // Greedy match that goes back only to the latest "*": star is its place in the pattern, resume
  // the text position up to which it has swallowed. For "db12" against "db*2" the star first takes
  // nothing, "1" fails against "2", so resume moves from 2 to 3, the star takes the "1", and the
  // "2" then matches. Stars left over at the end match nothing and are skipped.
  std::size_t t = 0, p = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A list of patterns matches when one matches and no negated one ("!p") does.
bool PatternsMatch(const std::vector<std::string>& patterns, std::string_view host) {
  bool hit = false;
  for (std::string_view p : patterns) {
    const bool negated = !p.empty() && p.front() == '!';
    if (negated) p.remove_prefix(1);
    if (!WildcardMatch(host, p)) continue;
    // A negated match decides at once, wherever it stands: "*.lan,!db.lan" refuses "db.lan". A
    // list of negated patterns alone leaves hit false and so matches no host.
    if (negated) return false;
    hit = true;
  }
  return hit;
}

// The results are views into the caller's text, which must outlive them. Empty entries are
// dropped: "a,,b," gives "a" and "b".
std::vector<std::string_view> SplitCommas(std::string_view list) {
  std::vector<std::string_view> out;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty()) out.push_back(entry);
  }
  return out;
}

// Also returns views into the line. A run of blanks counts as one separator, so no field is empty.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Parses "type base64" as an authorized-keys key; the canonical wire encoding or nullopt.
std::optional<std::string> ParseAuthorizedKey(std::string_view type, std::string_view b64) {
  enum ssh_keytypes_e kt = ssh_key_type_from_name(std::string(type).c_str());
  if (kt == SSH_KEYTYPE_UNKNOWN) return std::nullopt;
  ssh_key key = nullptr;
  // libssh wants terminated C strings, which a string_view does not promise, hence the copies.
  if (ssh_pki_import_pubkey_base64(std::string(b64).c_str(), kt, &key) != SSH_OK) return std::nullopt;
  char* out = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &out);
  ssh_key_free(key);
  if (rc != SSH_OK || out == nullptr) return std::nullopt;
  base::Result<std::string> blob = base::Base64Decode(out);
  ssh_string_free_char(out);
  // Exporting the imported key again gives one encoding per key, so keys can be compared byte for
  // byte later. The type inside the blob must equal the type the line states, since that type
  // decides which keys can disagree.
  if (!blob || KeyTypeOf(*blob) != type) return std::nullopt;
  return *blob;
}

// "known_hosts" gives ".", "/known_hosts" gives "/", and "/a/known_hosts" gives "/a".
std::string DirName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

std::string Fingerprint(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
  // The 32 digest bytes make 44 base64 characters, the last a "="; without it 43 remain, the form
  // OpenSSH prints.
  std::string b64 = base::Base64Encode(std::string_view(reinterpret_cast<const char*>(digest), len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string HostKeyId(std::string_view hostname, std::string_view remote) {
  // The peer's address wins and the dialled name stands in when there is none; Check and KnownType
  // pass an empty remote on purpose to get the name's identity.
  std::string_view source = remote.empty() ? hostname : remote;
  std::optional<HostPort> hp = SplitHostId(source);
  if (!hp) return Lower(source);
  return JoinId(hp->host, hp->port);
}

std::string KeyTypeOf(std::string_view key) {
  if (key.size() < 4) return "ssh-ed25519";
  uint32_t n = (uint32_t(uint8_t(key[0])) << 24) | (uint32_t(uint8_t(key[1])) << 16) |
               (uint32_t(uint8_t(key[2])) << 8) | uint32_t(uint8_t(key[3]));
  // The blob starts with a four-byte big-endian length and then the type name: a length of 11 is
  // followed by "ssh-ed25519". Comparing with key.size() - 4 avoids adding to n, which could wrap,
  // and the size test above keeps the subtraction from going below zero.
  if (n == 0 || n > key.size() - 4) return "ssh-ed25519";
  return std::string(key.substr(4, n));
}

namespace {

// One known_hosts line without its end: the hosts field as given, then the key.
std::string KeyLine(std::string_view hosts, std::string_view key) {
  return std::string(hosts) + " " + KeyTypeOf(key) + " " + base::Base64Encode(key);
}

}  // namespace

std::string KnownHostsLine(std::string_view host_id, std::string_view key) { return KeyLine(HostField(host_id), key); }

std::shared_ptr<HostKeyChecker> HostKeyChecker::Make(std::shared_ptr<const base::Logger> log, std::string path,
                                                     const std::string& user_path,
                                                     std::function<void(const std::string&)> on_unsaved) {
  if (log == nullptr) log = std::make_shared<base::Logger>();
  // The constructor is private, so std::make_shared cannot reach it.
  std::shared_ptr<HostKeyChecker> c(new HostKeyChecker(std::move(log), std::move(path), std::move(on_unsaved)));
  base::MutexLock lock(&c->mu_);  // not shared yet; held so the loads meet the lock rule
  if (!c->path_.empty()) {
    // The program's file is loaded first because the first key of a type wins: its entries then
    // take precedence over the user's.
    base::Result<std::size_t> own = c->LoadFile(c->path_, /*seeded=*/false, &c->lines_);
    if (!own) {
      // A missing file counts as zero keys and does not get here, so the first save can still
      // create it. After any other failure keys are trusted in memory only.
      c->frozen_ = own.error();
      c->log_->Warn("known_hosts load failed; starting in-memory", {{"path", c->path_}, {"err", own.error().message()}});
    } else if (*own > 0) {
      c->log_->Info("loaded trusted host keys", {{"path", c->path_}, {"count", std::to_string(*own)}});
    }
  }
  if (!user_path.empty()) {
    // With nullptr for the lines, seeded entries never enter lines_ and so are not copied into the
    // program's file. The "@revoked" lines of this file do count, as LoadFile gathers them from
    // both.
    base::Result<std::size_t> user = c->LoadFile(user_path, /*seeded=*/true, nullptr);
    if (user && *user > 0) {
      c->log_->Info("seeded host keys from user known_hosts", {{"path", user_path}, {"count", std::to_string(*user)}});
    }
  }
  return c;
}

HostKeyChecker::HostKeyChecker(std::shared_ptr<const base::Logger> log, std::string path,
                               std::function<void(const std::string&)> on_unsaved)
    : log_(std::move(log)), path_(std::move(path)), on_unsaved_(std::move(on_unsaved)) {}

std::string HostKeyChecker::UserKnownHostsPath() {
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    home = h;
  } else if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    home = pw->pw_dir;
  }
  if (home.empty()) return "";
  return home + "/.ssh/known_hosts";
}

base::Result<std::size_t> HostKeyChecker::LoadFile(const std::string& path, bool seeded, std::vector<OwnLine>* lines) {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::kFileNotFound)) return 0;
    return std::unexpected(text.error());
  }
  std::size_t stored = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = base::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    OwnLine own{std::string(line), {}, {}, {}};
    std::vector<std::string_view> fields = SplitFields(line);
    // A revoked line has its marker first, so hosts, type and key sit one field further on. Its
    // key goes to revoked_ alone; the "@" test below keeps it from being trusted, and the line
    // itself is kept as text.
    if (fields.size() >= 4 && fields[0] == "@revoked") {
      if (std::optional<std::string> key = ParseAuthorizedKey(fields[2], fields[3])) {
        RevokedKey r{{}, *key};
        for (std::string_view p : SplitCommas(fields[1])) r.patterns.push_back(Lower(p));
        revoked_.push_back(std::move(r));
      }
    }
    std::optional<std::string> key;
    // Comments, marked lines and hashed hosts ("|") get no key here, so own.hosts stays empty,
    // which tells PersistLocked to write the line back untouched.
    if (!line.empty() && line.front() != '#' && line.front() != '@' && line.front() != '|' && fields.size() >= 3) {
      key = ParseAuthorizedKey(fields[1], fields[2]);
    }
    if (key) {
      own.key = *key;
      for (std::size_t i = 3; i < fields.size(); ++i) own.rest += " " + std::string(fields[i]);
      const std::string type = KeyTypeOf(*key);
      for (std::string_view entry : SplitCommas(fields[0])) {
        // Patterns are recorded so that a rewrite keeps them, but they trust no host: only exact
        // entries go into seen_.
        own.hosts.emplace_back(entry);
        if (IsPattern(entry)) continue;
        std::vector<TrustedKey>& keys = seen_[IdFromField(entry)];
        if (std::ranges::any_of(keys, [&](const TrustedKey& k) { return KeyTypeOf(k.key) == type; })) continue;
        keys.push_back(TrustedKey{*key, Fingerprint(*key), seeded});
        // Counts host entries and not lines: "a,b" with one new key adds 2.
        ++stored;
      }
    }
    // A blank last line is left out, as PersistLocked ends every line with its own line feed.
    if (lines != nullptr && !(line.empty() && rest.empty())) lines->push_back(std::move(own));
  }
  return stored;
}

void HostKeyChecker::TellUnsaved(const std::string& why) {
  log_->Warn("known_hosts persist failed", {{"path", path_}, {"err", why}});
  // Each failure is logged, but the callback runs once in the checker's life. It runs with mu_
  // held.
  if (told_unsaved_ || !on_unsaved_) return;
  told_unsaved_ = true;
  on_unsaved_("host keys cannot be saved to " + path_ + " (" + why +
              "): keys trusted now will be asked for again after a restart");
}

void HostKeyChecker::PersistLocked() {
  if (path_.empty()) return;
  if (frozen_) {
    TellUnsaved("not rewriting a file that could not be read: " + frozen_->message());
    return;
  }
  std::string text;
  for (const OwnLine& line : lines_) {
    if (line.hosts.empty()) {  // not ours to understand: kept as it was
      text += line.text + "\n";
      continue;
    }
    // Keep the entries that still hold this line's key; one that was replaced goes.
    std::string hosts;
    bool dropped = false;
    // With "a,b" on a line for key K1 and K2 just accepted for "a", seen_ no longer holds K1 under
    // "a": that entry goes, "b" stays, and the line is written as "b" with K1 and its old comment.
    // K2 stands on the line TrustLocked added. If no entry is left, the whole line goes.
    for (const std::string& entry : line.hosts) {
      bool keep = IsPattern(entry);
      if (!keep) {
        auto it = seen_.find(IdFromField(entry));
        keep = it != seen_.end() && std::ranges::any_of(it->second, [&](const TrustedKey& k) {
                 return !k.seeded && k.key == line.key;
               });
      }
      if (keep) {
        hosts += (hosts.empty() ? "" : ",") + entry;
      } else {
        dropped = true;
      }
    }
    if (!dropped) {
      text += line.text + "\n";
    } else if (!hosts.empty()) {
      text += KeyLine(hosts, line.key) + line.rest + "\n";
    }
  }
  // The folder may not exist before the first save. A failure here or in the write is only
  // reported: the key stays trusted in memory, and lines_ still has it for the next save.
  base::Status st = base::MakeDirs(DirName(path_), 0700);
  if (st) st = base::WriteFileAtomic(path_, text, 0600);
  if (!st) TellUnsaved(st.error().message());
}

void HostKeyChecker::TrustLocked(const std::vector<std::string>& ids, const std::string& key, const std::string& fp) {
  OwnLine line{{}, {}, key, {}};
  const std::string type = KeyTypeOf(key);
  for (const std::string& id : ids) {
    std::vector<TrustedKey>& keys = seen_[id];
    // Only the key of the same type is replaced, whether seeded or our own; a host's keys of other
    // types stay trusted. This keeps seen_ at one key of each type per identity.
    std::erase_if(keys, [&](const TrustedKey& k) { return KeyTypeOf(k.key) == type; });
    keys.push_back(TrustedKey{key, fp, false});
    line.hosts.push_back(HostField(id));
  }
  std::string hosts;
  for (const std::string& h : line.hosts) hosts += (hosts.empty() ? "" : ",") + h;
  line.text = KeyLine(hosts, key);
  lines_.push_back(std::move(line));
  // Comes last, since it writes from seen_ and lines_ and would drop the old entries wrongly or
  // miss the new line if either were not yet updated.
  PersistLocked();
}

void HostKeyChecker::SetStrict(bool strict) {
  base::MutexLock lock(&mu_);
  strict_ = strict;
}

base::Status HostKeyChecker::Check(std::string_view hostname, std::string_view remote, std::string_view key) {
  std::string id = HostKeyId(hostname, remote);
  std::string name_id = hostname.empty() ? "" : HostKeyId(hostname, "");
  // Without a peer address, or when an address was dialled, both identities are the same; clearing
  // one avoids looking it up twice and writing it twice on a line.
  if (name_id == id) name_id.clear();
  std::string fp = Fingerprint(key);
  base::MutexLock lock(&mu_);
  // Comes before any lookup, so a revoked key is refused even if an entry trusts it, and it never
  // reaches pending_, where Accept could find it.
  if (RevokedLocked({id, name_id}, key)) {
    log_->Warn("revoked host key refused", {{"host", id}, {"fingerprint", fp}});
    return base::Fail(base::Error::WithDetail(kHostKeyRevoked, id + " " + fp));
  }
  const std::string type = KeyTypeOf(key);
  std::vector<const std::vector<TrustedKey>*> known;
  for (const std::string* i : {&id, &name_id}) {
    // These pointers lead into seen_ and hold only while mu_ is held and seen_ is unchanged.
    if (auto it = seen_.find(*i); !i->empty() && it != seen_.end() && !it->second.empty()) known.push_back(&it->second);
  }
  if (!known.empty()) {
    // An entry disagrees when it holds another key of this type; one holding only other
    // types has nothing to say. With no entry of this type at all the key is new to us:
    // that too asks the user.
    const TrustedKey* differing = nullptr;
    bool held = false;
    for (const std::vector<TrustedKey>* keys : known) {
      for (const TrustedKey& k : *keys) {
        if (k.key == key) {
          held = true;
        } else if (KeyTypeOf(k.key) == type && differing == nullptr) {
          differing = &k;
        }
      }
    }
    // Both entries have a say. If the address holds K1, the name holds K2 of the same type and the
    // server presents K2, then held is true but K1 differs, and the key is refused. If the name
    // holds only another type, the address's match is enough.
    if (held && differing == nullptr) return base::Ok();
    // When nothing of this type is known there is no differing key, so the first key of the first
    // entry found is named as the expected one.
    const std::string expected = (differing != nullptr ? *differing : known.front()->front()).fingerprint;
    log_->Warn("host key mismatch; connection refused until the user accepts the new key",
               {{"host", id}, {"expected", expected}, {"got", fp}});
    std::string text = "host key mismatch for " + id + ": expected " + expected + ", got " + fp;
    // A later mismatch for the same address replaces this entry, which is why Accept also compares
    // the fingerprint the user saw.
    pending_[id] = Pending{TrustedKey{std::string(key), fp, false}, name_id};
    return base::Fail(base::Error::Wrapping(std::move(text), kHostKeyMismatch));
  }
  // Reached only when neither identity has a key. Nothing is left pending, so Accept cannot let
  // such a host in.
  if (strict_) {
    log_->Warn("strict mode: rejecting unknown host key", {{"host", id}, {"fingerprint", fp}});
    return base::Fail(base::Error::WithDetail(kUnknownHostStrict, id + " " + fp));
  }
  std::vector<std::string> ids;
  if (!name_id.empty()) ids.push_back(name_id);
  ids.push_back(id);
  TrustLocked(ids, std::string(key), fp);
  log_->Info("host key accepted (first use)", {{"host", id}, {"fingerprint", fp}});
  return base::Ok();
}

bool HostKeyChecker::RevokedLocked(const std::vector<std::string>& ids, std::string_view key) {
  for (const RevokedKey& r : revoked_) {
    if (r.key != key) continue;
    for (const std::string& id : ids) {
      // Patterns are written like file entries, so the identity is put in that form first: "h:22"
      // is tested as "h", "h:2200" as "[h]:2200".
      if (!id.empty() && PatternsMatch(r.patterns, HostField(id))) return true;
    }
  }
  return false;
}

std::string HostKeyChecker::KnownType(std::string_view hostname, std::string_view remote) {
  std::string id = HostKeyId(hostname, remote);
  base::MutexLock lock(&mu_);
  auto it = seen_.find(id);
  // The name is asked only when the address has no key. With several keys the first one stored
  // gives the type.
  if ((it == seen_.end() || it->second.empty()) && !hostname.empty()) it = seen_.find(HostKeyId(hostname, ""));
  return it == seen_.end() || it->second.empty() ? "" : KeyTypeOf(it->second.front().key);
}

base::Status HostKeyChecker::Accept(std::string_view host_id, std::string_view fingerprint) {
  base::MutexLock lock(&mu_);
  auto it = pending_.find(host_id);
  // The host must be spelled exactly as the identity in the mismatch error, as no case folding is
  // done here. A wrong fingerprint leaves the pending key in place, so the right one can still be
  // accepted.
  if (it == pending_.end() || it->second.key.fingerprint != fingerprint) {
    return base::Fail("no pending host key for " + std::string(host_id));
  }
  // Copied because the erase below destroys the map's key along with the entry.
  std::string id = it->first;
  Pending p = std::move(it->second);
  pending_.erase(it);
  std::vector<std::string> ids;
  if (!p.name_id.empty()) ids.push_back(p.name_id);
  ids.push_back(id);
  TrustLocked(ids, p.key.key, p.key.fingerprint);
  log_->Info("host key replaced after user acceptance", {{"host", id}, {"fingerprint", p.key.fingerprint}});
  return base::Ok();
}

HostKeyCallback HostKeyChecker::Callback() {
  // Needs an owning shared_ptr, which Make provides.
  std::shared_ptr<HostKeyChecker> self = shared_from_this();
  return HostKeyCallback{
      [self](std::string_view hostname, std::string_view remote, std::string_view key) {
        return self->Check(hostname, remote, key);
      },
      [self](std::string_view hostname, std::string_view remote) { return self->KnownType(hostname, remote); },
  };
}

}  // namespace quillo::sshconn
