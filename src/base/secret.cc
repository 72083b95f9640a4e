/*
 * Encrypts short texts for storage under a per-user key kept in a file, and decrypts them again. A
 * sealed value is a prefix followed by the Base64 of nonce, ciphertext and tag in that order.
 * SealSecret and OpenSecret both obtain the key through Key(), which loads or creates the file on
 * first use and then serves copies from a cache behind a mutex.
 */
#include "base/secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/errno_text.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/mutex.h"

namespace quillo::base {
namespace {

constexpr std::size_t kKeySize = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;
// XChaCha20-Poly1305 uses a 24-byte nonce, long enough to be drawn at random for each value
// without a counter.
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;

Result<std::string> KeyPath() {
  // The first variable that is set and not empty wins. With just HOME=/home/u the path is
  // /home/u/.local/share/quillo/secret.key.
  if (const char* p = std::getenv("QUILLO_SECRET_KEY_FILE"); p && *p) return std::string(p);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x) + "/quillo/secret.key";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share/quillo/secret.key";
  return Fail("secret key: no home folder");
}

Result<std::string> ReadKey(const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return Fail(Error::Wrap("secret key", data.error()));
  if (data->size() != kKeySize) {
    // Never replace it: every value sealed under it would be lost.
    return Fail("secret key " + path + ": wrong size");
  }
  return data;
}

// Makes the key file if it is missing. A new key is written to a temporary file and linked
// into place, so two processes starting together end up sharing one key.
Result<std::string> LoadOrMakeKey() {
  auto path = KeyPath();
  if (!path) return Fail(path.error());
  // Creation goes ahead just when the file is missing. An unreadable or wrong-sized key is
  // returned as an error and left untouched.
  if (auto key = ReadKey(*path); key || !Is(key.error(), kFileNotFound)) return key;

  // A bare file name, or a file directly under "/", has no folder to create.
  if (const auto slash = path->rfind('/'); slash != std::string::npos && slash > 0) {
    const std::string dir = path->substr(0, slash);
    if (auto st = MakeDirs(dir, 0700); !st) return Fail(Error::Wrap("secret key", st.error()));
  }
  std::string key(kKeySize, '\0');
  randombytes_buf(key.data(), key.size());
  const std::string tmp = *path + ".new-" + NewUuid();
  if (auto st = WriteFileAtomic(tmp, key, 0600); !st) return Fail(Error::Wrap("secret key", st.error()));
  // link refuses to replace an existing file, where rename would overwrite a key another process
  // had just installed.
  const int rc = ::link(tmp.c_str(), path->c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  sodium_memzero(key.data(), key.size());
  // EEXIST means another process was first. Its key is the valid one, so the result is read back
  // from the file and ours is discarded.
  if (rc != 0 && err != EEXIST) return Fail("secret key " + *path + ": " + ErrnoText(err));
  return ReadKey(*path);
}

struct KeyCache {
  Mutex mu;
  std::optional<std::string> key GUARDED_BY(mu);  // kept once loaded; a failure is retried next time
};

Result<std::string> Key() {
  static KeyCache cache;
  // Held during loading too, so threads that ask at the same time wait for one load.
  MutexLock lock(&cache.mu);
  if (cache.key) return *cache.key;
  if (sodium_init() < 0) return Fail("secret: libsodium unavailable");
  auto key = LoadOrMakeKey();
  if (!key) return key;
  cache.key = std::move(*key);
  // Returns a copy, so callers can wipe theirs without harming the cached key.
  return *cache.key;
}

}  // namespace

bool IsSealed(std::string_view stored) { return stored.starts_with(kSealedPrefix); }

// Does not look for the prefix, so sealing a value twice requires opening it twice.
Result<std::string> SealSecret(std::string_view plain) {
  auto key = Key();
  if (!key) return Fail(Error::Wrap("seal secret", key.error()));
  // Room for all three parts: 5 bytes of text take 24 + 5 + 16 = 45 before Base64.
  std::string box(kNonceSize + plain.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  // Drawn anew on each call, as a nonce must not repeat under one key. Equal texts therefore give
  // different sealed values.
  randombytes_buf(nonce, kNonceSize);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceSize, &len,
                                             reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                             nullptr, 0, nullptr, nonce,
                                             reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  return std::string(kSealedPrefix) + Base64Encode(box);
}

Result<std::string> OpenSecret(std::string_view stored) {
  // A value without the prefix passes through unchanged, so stored plain text stays readable.
  if (!IsSealed(stored)) return std::string(stored);
  auto box = Base64Decode(stored.substr(kSealedPrefix.size()));
  if (!box) return Fail(Error::Wrap("open secret", box.error()));
  // Keeps the subtraction below from wrapping. Exactly 40 bytes is valid and stands for an empty
  // text.
  if (box->size() < kNonceSize + kTagSize) return Fail("open secret: sealed value too short");
  auto key = Key();
  if (!key) return Fail(Error::Wrap("open secret", key.error()));
  const auto* nonce = reinterpret_cast<const unsigned char*>(box->data());
  std::string plain(box->size() - kNonceSize - kTagSize, '\0');
  unsigned long long len = 0;
  const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(
      reinterpret_cast<unsigned char*>(plain.data()), &len, nullptr, nonce + kNonceSize, box->size() - kNonceSize,
      nullptr, 0, nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  // The tag check fails for an altered value as well as for another key, and no decrypted bytes
  // are returned.
  if (rc != 0) return Fail("open secret: value does not open with this user's key");
  plain.resize(len);
  return plain;
}

}  // namespace quillo::base
