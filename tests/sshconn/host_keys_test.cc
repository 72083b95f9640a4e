/*
 * Drives HostKeyChecker with raw key blobs and small known_hosts files, each in a fresh temporary
 * folder, and judges it by the status of Check and Accept, the log and the exact text left on
 * disk. Most tests follow one path: seed or create a file, Check a dialled name with a peer
 * address, then Accept a changed key or read the file back. Accept depends on an earlier Check
 * that failed with a mismatch, so that order matters. A second checker on the same path stands for
 * a restart. The last test compares the decisions with OpenSSH's client, going through
 * SessionManager.
 */
#include "sshconn/host_keys.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/ids.h"
#include "sshconn/manager.h"
#include "ssh_env.h"

namespace quillo::sshconn {
namespace {

using testing::ReadFileOrDie;
using testing::TempDir;

// kKey1 and kKey2 are both ssh-ed25519, so offering one where the other is stored is a changed key
// and not merely another type. kKeyEcdsa supplies the second type.
constexpr const char* kKey1 = "AAAAC3NzaC1lZDI1NTE5AAAAIHLJIpXn8eyV4YGfnRwCPHRFl5CntkXB81XKwqEr1JLB";
// Written out instead of computed, so Fingerprint is held to a fixed value and not to itself.
constexpr const char* kKey1Fp = "SHA256:n/d2A8KOpxuC/mZVxAm3P33oZTUX8pZ5FDuT+f9pfKw";
constexpr const char* kKey2 = "AAAAC3NzaC1lZDI1NTE5AAAAIL8/6QfMUkWOjlrVQXQyMLcGwtAs1v57XXfs58wQsJL3";
constexpr const char* kKeyEcdsa =
    "AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBLhJ1eHa42ehbIgeVgrrTAcp67e2AiVObiskyqfQTwpwsL2E4Z1E3P4yv9jbAVburn4EonAenFAKZfTcIrutKCo=";

// The checker takes raw key bytes while known_hosts holds base64. The decode result is
// dereferenced without a test, so pass only valid base64 such as the constants above.
std::string Blob(const char* b64) { return *base::Base64Decode(b64); }

// Creates the parent folders first, because ofstream does not. The stream is a temporary, so the
// text is flushed and the file closed before the next statement hands the path to a checker. An
// existing file is replaced.
void WriteText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A logger whose records the test can read.
struct Logs {
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback captures this, so a Logs must outlive whatever logs through it; the tests declare
  // it before their checker. It is initialised last because it uses mu and lines.
  std::shared_ptr<base::Logger> logger = std::make_shared<base::Logger>(base::LogLevel::kInfo, [this](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  // Matches part of a record, so a test can name the message without the level or fields around
  // it.
  bool Has(const std::string& needle) {
    std::lock_guard lock(mu);
    for (const auto& l : lines) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

TEST(HostKeysTest, IdentitiesAndLines) {
  struct Case {
    // hostname is what was dialled and remote the peer's address, both with a port; id is the
    // expected HostKeyId, and field the host column expected in the file.
    std::string hostname, remote, id, field;
  };
  const std::vector<Case> cases = {
      {"example.org:22", "192.0.2.10:22", "192.0.2.10:22", "192.0.2.10"},
      {"example.org:2222", "192.0.2.10:2222", "192.0.2.10:2222", "[192.0.2.10]:2222"},
      {"x:22", "[2001:db8::1]:22", "[2001:db8::1]:22", "2001:db8::1"},
      {"x:2200", "[2001:db8::1]:2200", "[2001:db8::1]:2200", "[2001:db8::1]:2200"},
      {"example.org:22", "", "example.org:22", "example.org"},  // no peer address: the dialled one
      {"[::1]:2222", "", "[::1]:2222", "[::1]:2222"},
      {"example.org", "", "example.org", "example.org"},  // cannot be split: unchanged
  };
  for (const auto& c : cases) {
    // The line is built from the id just computed, so a wrong id shows up in both expectations.
    std::string id = HostKeyId(c.hostname, c.remote);
    EXPECT_EQ(id, c.id) << c.hostname << " " << c.remote;
    EXPECT_EQ(KnownHostsLine(id, Blob(kKey1)), c.field + " ssh-ed25519 " + kKey1) << id;
  }
}

TEST(HostKeysTest, FingerprintAndKeyType) {
  EXPECT_EQ(Fingerprint(Blob(kKey1)), kKey1Fp);  // as ssh-keygen -lf prints it
  EXPECT_EQ(KeyTypeOf(Blob(kKeyEcdsa)), "ecdsa-sha2-nistp256");
  // Blobs too short to hold a type name: a cut length field, a length of zero, and a length of 9
  // with three bytes behind it. The explicit sizes keep the NUL bytes in the strings, and the
  // split literal stops \x09 from taking "abc" as more hex digits.
  for (std::string bad : {std::string(""), std::string("\0\0\0", 3), std::string("\0\0\0\0", 4),
                          std::string("\0\0\0\x09" "abc", 7)}) {
    EXPECT_EQ(KeyTypeOf(bad), "ssh-ed25519");
  }
}

TEST(HostKeysTest, FirstUseWritesTheFileAndARestartRecognisesIt) {
  std::string dir = TempDir("hk");
  // Neither data nor quillo exists yet, so the first save has to create both folders.
  std::string path = dir + "/data/quillo/known_hosts";
  const std::vector<std::string> remotes = {"192.0.2.10:22", "192.0.2.10:2222", "[2001:db8::1]:22",
                                            "[2001:db8::1]:2200"};
  {
    // This checker is gone at the end of the block, so the one made later can know the keys only
    // from the file. With an empty hostname just the address is recorded.
    auto c = HostKeyChecker::Make(nullptr, path, "");
    for (const auto& r : remotes) ASSERT_TRUE(c->Check("", r, Blob(kKey1))) << r;
  }
  std::string text = ReadFileOrDie(path);
  for (const char* field : {"192.0.2.10 ", "[192.0.2.10]:2222 ", "2001:db8::1 ", "[2001:db8::1]:2200 "}) {
    // The newline put before the text lets an entry on the first line match as a line start too.
    // The space ending each field makes it the whole host column.
    EXPECT_NE(("\n" + text).find(std::string("\n") + field), std::string::npos) << field << " in\n" << text;
  }
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner only, for the file and for
  // the folder made to hold it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir + "/data/quillo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto again = HostKeyChecker::Make(nullptr, path, "");
  // Strict mode rules out first-use trust, so a success below means the key was read from disk.
  again->SetStrict(true);
  for (const auto& r : remotes) {
    EXPECT_TRUE(again->Check("", r, Blob(kKey1))) << r;
    EXPECT_FALSE(again->Check("", r, Blob(kKey2))) << r;
  }
  // The name x is unknown here, so the type comes from the address entry; an unknown pair gives an
  // empty string.
  EXPECT_EQ(again->KnownType("x", "192.0.2.10:22"), "ssh-ed25519");
  EXPECT_EQ(again->KnownType("x", "192.0.2.99:22"), "");
}

TEST(HostKeysTest, ChangedKeyIsPendingUntilAcceptedWithTheNewFingerprint) {
  std::string path = TempDir("hk") + "/known_hosts";
  Logs logs;
  auto c = HostKeyChecker::Make(logs.logger, path, "");
  ASSERT_TRUE(c->Check("h:22", "192.0.2.10:22", Blob(kKey1)));
  // This refusal is what makes kKey2 pending for the address; Accept below has nothing to work on
  // without it.
  base::Status st = c->Check("h:22", "192.0.2.10:22", Blob(kKey2));
  ASSERT_FALSE(st);
  std::string got = Fingerprint(Blob(kKey2));
  EXPECT_EQ(st.error().message(), std::string("host key mismatch for 192.0.2.10:22: expected ") + kKey1Fp + ", got " + got);
  EXPECT_TRUE(base::Is(st.error(), kHostKeyMismatch));
  EXPECT_TRUE(logs.Has("host key mismatch; connection refused until the user accepts the new key"));

  // The old key's fingerprint is refused as if nothing were pending, and the pending key survives
  // the wrong attempt, since the right fingerprint still works afterwards.
  base::Status wrong = c->Accept("192.0.2.10:22", kKey1Fp);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "no pending host key for 192.0.2.10:22");
  EXPECT_FALSE(c->Accept("192.0.2.11:22", got));

  ASSERT_TRUE(c->Accept("192.0.2.10:22", got));
  EXPECT_TRUE(c->Check("h:22", "192.0.2.10:22", Blob(kKey2)));
  EXPECT_FALSE(c->Accept("192.0.2.10:22", got));  // no longer pending
  // Comparing the whole file shows that the old line is gone and not just followed by a new one.
  // The name comes first, then the address, both without port 22.
  EXPECT_EQ(ReadFileOrDie(path), std::string("h,192.0.2.10 ssh-ed25519 ") + kKey2 + "\n");
  EXPECT_TRUE(logs.Has("host key replaced after user acceptance"));
}

TEST(HostKeysTest, StrictRejectsUnknownHostsAndStoresNothing) {
  std::string path = TempDir("hk") + "/known_hosts";
  auto c = HostKeyChecker::Make(nullptr, path, "");
  c->SetStrict(true);
  base::Status st = c->Check("h:22", "192.0.2.10:22", Blob(kKey1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            std::string("host key not found in known_hosts (strict mode rejects unknown hosts): 192.0.2.10:22 ") + kKey1Fp);
  EXPECT_TRUE(base::Is(st.error(), kUnknownHostStrict));
  // A strict refusal leaves nothing pending, so an unknown host cannot be let in through Accept.
  EXPECT_FALSE(c->Accept("192.0.2.10:22", kKey1Fp));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(HostKeysTest, UserFileSeedsButIsNeverWritten) {
  std::string dir = TempDir("hk");
  std::string user = dir + "/home/.ssh/known_hosts";
  // Usable entries mixed with ones to skip: a hashed name, a marker, a pattern, a line without a
  // key and one with bad base64. A skipped line must not stop the reading: delta.test comes after
  // the hashed and marker lines and is still found.
  std::string user_text = std::string("# comment\n") + "alpha.test,beta.test,*.pattern.test ssh-ed25519 " + kKey1 +
                          " comment\n" + "|1|c2FsdA==|aGFzaA== ssh-ed25519 " + kKey2 + "\n" +
                          "@cert-authority gamma.test ssh-ed25519 " + kKey2 + "\n" + "[delta.test]:2022 ssh-ed25519 " +
                          kKey2 + "\n" + "short-line ssh-ed25519\n" + "epsilon.test ssh-ed25519 not-base64\n";
  WriteText(user, user_text);
  std::string own = dir + "/own/known_hosts";
  // beta.test gets another key here than in the user's file, to show which file wins.
  WriteText(own, std::string("beta.test ssh-ed25519 ") + kKey2 + "\n");

  auto c = HostKeyChecker::Make(nullptr, own, user);
  // In strict mode a refusal below shows that the entry was not used; first-use trust would hide
  // that by accepting the key.
  c->SetStrict(true);
  EXPECT_TRUE(c->Check("alpha.test:22", "", Blob(kKey1)));
  EXPECT_TRUE(c->Check("beta.test:22", "", Blob(kKey2))) << "the program's own file wins";
  EXPECT_FALSE(c->Check("beta.test:22", "", Blob(kKey1)));
  EXPECT_TRUE(c->Check("delta.test:2022", "", Blob(kKey2)));
  EXPECT_FALSE(c->Check("gamma.test:22", "", Blob(kKey2))) << "marker lines are ignored";
  EXPECT_FALSE(c->Check("x.pattern.test:22", "", Blob(kKey1))) << "patterns are ignored";

  // A first-use trust rewrites only the program's own file, without the seeded keys.
  c->SetStrict(false);
  ASSERT_TRUE(c->Check("new.test:22", "", Blob(kKey1)));
  EXPECT_EQ(ReadFileOrDie(user), user_text);
  // beta.test was in this file already and stays first, new.test is appended, and alpha.test and
  // delta.test stay in the user's file alone.
  EXPECT_EQ(ReadFileOrDie(own), std::string("beta.test ssh-ed25519 ") + kKey2 + "\n" + "new.test ssh-ed25519 " + kKey1 + "\n");
}

TEST(HostKeysTest, DialledNameIsLookedUpBesideTheAddress) {
  std::string dir = TempDir("hk");
  std::string user = dir + "/home/.ssh/known_hosts";
  WriteText(user, std::string("alpha.test ssh-ed25519 ") + kKey1 + "\n");
  std::string own = dir + "/own/known_hosts";
  std::string got = Fingerprint(Blob(kKey2));

  auto c = HostKeyChecker::Make(nullptr, own, user);
  c->SetStrict(true);
  // Known by name only (most users' files): trusted, and nothing is written.
  EXPECT_TRUE(c->Check("alpha.test:22", "192.0.2.10:22", Blob(kKey1)));
  EXPECT_FALSE(std::filesystem::exists(own));
  // A changed key is reported under the address, and accepting it replaces the name's key too.
  base::Status st = c->Check("alpha.test:22", "192.0.2.10:22", Blob(kKey2));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), std::string("host key mismatch for 192.0.2.10:22: expected ") + kKey1Fp + ", got " + got);
  ASSERT_TRUE(c->Accept("192.0.2.10:22", got));
  EXPECT_TRUE(c->Check("alpha.test:22", "192.0.2.10:22", Blob(kKey2)));
  EXPECT_TRUE(c->Check("alpha.test:22", "192.0.2.99:22", Blob(kKey2))) << "another address of the same name";
  EXPECT_EQ(ReadFileOrDie(own), std::string("alpha.test,192.0.2.10 ssh-ed25519 ") + kKey2 + "\n");

  // A key that differs from the name's entry or the address's entry is a mismatch.
  EXPECT_FALSE(c->Check("alpha.test:22", "192.0.2.11:22", Blob(kKey1)));
  EXPECT_FALSE(c->Check("beta.test:22", "192.0.2.10:22", Blob(kKey1)));

  // First use names both, in OpenSSH's form for another port; a restart finds either.
  c->SetStrict(false);
  ASSERT_TRUE(c->Check("gamma.test:2222", "192.0.2.20:2222", Blob(kKey1)));
  // The leading newline counts on the alpha.test line standing before this one.
  EXPECT_NE(ReadFileOrDie(own).find(std::string("\n[gamma.test]:2222,[192.0.2.20]:2222 ssh-ed25519 ") + kKey1 + "\n"),
            std::string::npos);
  auto again = HostKeyChecker::Make(nullptr, own, user);
  again->SetStrict(true);
  // The user's file still lists kKey1 for this name, so success with kKey2 means the accepted key
  // overrides it after a restart.
  EXPECT_TRUE(again->Check("alpha.test:22", "192.0.2.99:22", Blob(kKey2))) << "the program's file wins";
  EXPECT_TRUE(again->Check("gamma.test:2222", "192.0.2.21:2222", Blob(kKey1)));
  // Only the address is known here, and just above only the name: either one finds the shared
  // line.
  EXPECT_TRUE(again->Check("other.test:2222", "192.0.2.20:2222", Blob(kKey1)));
  EXPECT_EQ(again->KnownType("gamma.test:2222", "192.0.2.30:2222"), "ssh-ed25519");
}

TEST(HostKeysTest, RewriteKeepsTheLinesItDoesNotUse) {
  std::string path = TempDir("hk") + "/known_hosts";
  // Lines that must survive byte for byte: a note, a hashed name, a revocation, an unknown key
  // type, a blank line, and a pattern line with odd spacing and a trailing remark.
  const std::string kept = std::string("# my notes\n") + "|1|c2FsdA==|aGFzaA== ssh-ed25519 " + kKey2 + "\n" +
                           "@revoked bad.test ssh-ed25519 " + kKey2 + "\n" + "b.test ssh-future-key AAAA\n" + "\n" +
                           "*.wild.test,keep.test  ssh-ed25519 " + kKey1 + "   old laptop\n";
  // Two plain names and a pattern share this line, so replacing c.test and the address must take
  // out those two and leave *.c.test with the old key and its note.
  WriteText(path, kept + "192.0.2.10,c.test,*.c.test ssh-ed25519 " + kKey1 + " note\n");
  auto c = HostKeyChecker::Make(nullptr, path, "");
  ASSERT_FALSE(c->Check("c.test:22", "192.0.2.10:22", Blob(kKey2)));
  ASSERT_TRUE(c->Accept("192.0.2.10:22", Fingerprint(Blob(kKey2))));
  // Every line it does not use is written back as it was; the replaced entries leave their
  // line (its pattern stays) and the new key gets a line of its own.
  EXPECT_EQ(ReadFileOrDie(path), kept + "*.c.test ssh-ed25519 " + kKey1 + " note\n" + "c.test,192.0.2.10 ssh-ed25519 " +
                                     kKey2 + "\n");
  auto again = HostKeyChecker::Make(nullptr, path, "");
  again->SetStrict(true);
  EXPECT_TRUE(again->Check("c.test:22", "192.0.2.10:22", Blob(kKey2)));
  // keep.test shares its line with a pattern; the entry is used although the line is written back
  // untouched.
  EXPECT_TRUE(again->Check("keep.test:22", "", Blob(kKey1)));
}

TEST(HostKeysTest, OwnFileThatCannotBeReadIsNeverRewritten) {
  std::string path = TempDir("hk") + "/folder/known_hosts";
  // Something exists at the path but cannot be read as a file, which is not the same as a missing
  // file, where saving starts a new one.
  std::filesystem::create_directories(path);  // a folder in its place
  Logs logs;
  std::vector<std::string> told;
  // The callback collects what the user would be told. Two new keys are trusted below, yet one
  // message is expected. told is captured by reference and so must outlive the checker.
  auto checker = HostKeyChecker::Make(logs.logger, path, "", [&](const std::string& m) { told.push_back(m); });
  // Keys still work in memory; the file is left alone and the page is told, once.
  ASSERT_TRUE(checker->Check("new.test:22", "", Blob(kKey2)));
  ASSERT_TRUE(checker->Check("other.test:22", "", Blob(kKey1)));
  EXPECT_TRUE(checker->Check("new.test:22", "", Blob(kKey2)));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_TRUE(logs.Has("known_hosts persist failed"));
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find("host keys cannot be saved to " + path), std::string::npos) << told[0];
}

TEST(HostKeysTest, PersistFailureKeepsTheKeyTrusted) {
  std::string dir = TempDir("hk");
  // A regular file in the place of the parent folder makes creating it fail even for root, which
  // permission bits would not do.
  WriteText(dir + "/blocker", "a file where a folder should be");
  Logs logs;
  auto c = HostKeyChecker::Make(logs.logger, dir + "/blocker/known_hosts", "");
  EXPECT_TRUE(c->Check("a.test:22", "", Blob(kKey1)));
  EXPECT_TRUE(logs.Has("known_hosts persist failed"));
  EXPECT_TRUE(c->Check("a.test:22", "", Blob(kKey1)));
}

// Revocations, key types and the case of names, in the checker's own terms.
TEST(HostKeysTest, RevokedKeysTypesAndCase) {
  const std::string ed1 = std::string("ssh-ed25519 ") + kKey1, ed2 = std::string("ssh-ed25519 ") + kKey2;
  const std::string ec = std::string("ecdsa-sha2-nistp256 ") + kKeyEcdsa;
  struct Case {
    const char* name;
    std::string file;
    std::string hostname, remote, key;
    // Each row runs once in each mode. The two results agree throughout: first-use trust rescues
    // none of the refused rows, because each of those hosts has a revocation or a known key
    // against it.
    bool trusted_strict, trusted_tofu;
  };
  // A revocation beats a matching entry for the same host, and a negated name takes a host out of
  // it even when *.test matches. With several types on record, one matching key is enough, as when
  // the name has ECDSA and the address the offered ed25519 key. A different key of the same type
  // on either refuses it, and so does a host known only by another type, even with trust on first
  // use.
  const std::vector<Case> cases = {
      {"revoked for every host", "@revoked * " + ed1 + "\na.test " + ed1 + "\n", "a.test:22", "192.0.2.1:22", kKey1,
       false, false},
      {"revoked for the address", "@revoked 192.0.2.1 " + ed1 + "\n", "a.test:22", "192.0.2.1:22", kKey1, false, false},
      {"revoked by port form, upper case", "@revoked [A.TEST]:2222 " + ed1 + "\n", "a.test:2222", "192.0.2.1:2222",
       kKey1, false, false},
      {"revoked elsewhere", "@revoked b.test,!a.test " + ed1 + "\na.test " + ed1 + "\n", "a.test:22", "192.0.2.1:22",
       kKey1, true, true},
      {"negated in the pattern", "@revoked *.test,!a.test " + ed1 + "\na.test " + ed1 + "\n", "a.test:22",
       "192.0.2.1:22", kKey1, true, true},
      {"another key revoked", "@revoked * " + ed2 + "\na.test " + ed1 + "\n", "a.test:22", "192.0.2.1:22", kKey1, true,
       true},
      {"name and address with other types", "a.test " + ec + "\n192.0.2.1 " + ed1 + "\n", "a.test:22",
       "192.0.2.1:22", kKey1, true, true},
      {"two types on one address", "192.0.2.1 " + ec + "\n192.0.2.1 " + ed1 + "\n", "", "192.0.2.1:22", kKey1, true,
       true},
      {"same type differs on the name", "a.test " + ed2 + "\n192.0.2.1 " + ed1 + "\n", "a.test:22", "192.0.2.1:22",
       kKey1, false, false},
      {"only another type known", "a.test " + ec + "\n", "a.test:22", "192.0.2.1:22", kKey1, false, false},
      {"upper-case name in the file", "Alpha.TEST " + ed1 + "\n", "alpha.test:22", "192.0.2.1:22", kKey1, true, true},
      {"upper-case name dialled", "alpha.test " + ed1 + "\n", "ALPHA.test:22", "192.0.2.1:22", kKey1, true, true},
  };
  for (const Case& c : cases) {
    for (bool strict : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (strict ? " (strict)" : " (tofu)"));
      // A new folder for each mode, so a key saved in one run cannot decide the next.
      const std::string dir = TempDir("hk");
      WriteText(dir + "/user", c.file);
      auto checker = HostKeyChecker::Make(nullptr, dir + "/own", dir + "/user");
      checker->SetStrict(strict);
      base::Status st = checker->Check(c.hostname, c.remote, Blob(c.key.c_str()));
      EXPECT_EQ(st.has_value(), strict ? c.trusted_strict : c.trusted_tofu) << (st ? "" : st.error().message());
      // The case name selects these checks, so a new revocation row must start with "revoked". The
      // row "revoked elsewhere" does too, but its login is trusted and it stops at !st.
      if (!st && std::string(c.name).starts_with("revoked")) {
        EXPECT_TRUE(st.error().Is(kHostKeyRevoked)) << st.error().message();
        // Never pending, so the page cannot accept it, and never written down.
        EXPECT_FALSE(checker->Accept(HostKeyId(c.hostname, c.remote), Fingerprint(Blob(c.key.c_str()))));
        // The refused Accept must not have changed the verdict.
        EXPECT_FALSE(checker->Check(c.hostname, c.remote, Blob(c.key.c_str())));
        EXPECT_FALSE(std::filesystem::exists(dir + "/own"));
      }
    }
  }
}

// The same files decide the same way for OpenSSH's client and for ours, against the real
// server (host keys ed25519 and ECDSA).
TEST(HostKeysTest, DecidesAsOpenSshOnTheSameFile) {
  QUILLO_SSH_ENV(env);
  auto pub = [&](const std::string& name) {
    std::string text = ReadFileOrDie(env.host_keys_dir + "/" + name + ".pub");
    // Cuts at the second space to drop the comment: "ssh-ed25519 AAAA me" has spaces at 11 and 16
    // and gives "ssh-ed25519 AAAA". The file needs that third field for the cut to work.
    return text.substr(0, text.find(' ', text.find(' ') + 1));  // "type base64"
  };
  const std::string ed = pub("main_ed25519"), ec = pub("main_ecdsa"), alt = pub("alt_ed25519");
  const std::string p = std::to_string(env.port);
  // The server's port goes into bracketed entries, the form known_hosts uses for ports other than
  // 22.
  const std::string name = "[localhost]:" + p, addr = "[127.0.0.1]:" + p;
  struct Case {
    const char* name;
    std::string file;
    // One verdict for OpenSSH and for both of our policies.
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"known by name", name + " " + ed + "\n", true},
      {"revoked for every host", "@revoked * " + ed + "\n" + name + " " + ed + "\n" + addr + " " + ed + "\n", false},
      {"name and address with other types", name + " " + ec + "\n" + addr + " " + ed + "\n", true},
      {"upper-case name", "[LocalHost]:" + p + " " + ed + "\n", true},
      {"changed key", name + " " + alt + "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string home = TempDir("home");
    WriteText(home + "/.ssh/known_hosts", c.file);
    // Leaves the case's file as the only source of host keys: no user config, no global file.
    // BatchMode keeps ssh from prompting, and with its errors discarded the echoed exit status is
    // what gets compared with "0".
    const std::string ssh = "ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes -o UserKnownHostsFile=" +
                            home + "/.ssh/known_hosts -o GlobalKnownHostsFile=/dev/null -o IdentitiesOnly=yes -i " +
                            env.key_path + " -p " + p + " " + env.user + "@localhost true 2>/dev/null; echo $?";
    // Checks the table against OpenSSH first, so a later failure points at our side and not at a
    // wrong expectation.
    EXPECT_EQ(testing::Shell(ssh) == "0", c.trusted) << "OpenSSH disagrees with the table";
    for (const char* policy : {"strict", "tofu"}) {
      // ConfigureHostKeys gets only the program's own path, so the case's file has to be found
      // through HOME, which must be set before the manager is configured.
      setenv("HOME", home.c_str(), 1);
      SessionManager m(nullptr);
      // The program's own file starts out absent for each policy, so a key stored under one cannot
      // help the other.
      m.ConfigureHostKeys(TempDir("data") + "/known_hosts", policy);
      Spec spec = env.KeySpec();
      // Dialling by name is what brings the [localhost] entries into play beside the address.
      spec.host = "localhost";
      auto s = m.PrepareSession(spec, 80, 24, [](std::string_view, base::Json) {});
      ASSERT_TRUE(s);
      base::Status st = m.Dial((*s)->id());
      // Trust on first use only adds what is new; it never overrules a known key.
      EXPECT_EQ(st.has_value(), c.trusted) << policy << ": " << (st ? "" : st.error().message());
    }
  }
}

}  // namespace
}  // namespace quillo::sshconn
