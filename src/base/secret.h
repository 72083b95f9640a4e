// Secrets at rest, sealed for this user: XChaCha20-Poly1305 (libsodium) under a per-user
// key kept in a 0600 file outside the data folder ($XDG_DATA_HOME/quillo/secret.key, else
// ~/.local/share/quillo/secret.key; QUILLO_SECRET_KEY_FILE overrides it for tests).
//
// A sealed value is kSealedPrefix + base64(nonce || ciphertext). OpenSecret passes a value
// without the prefix through unchanged (plain values of older files are still read); a
// sealed value that fails to open is an error, never used.
//
// Thread safety: any thread; the key is loaded (or made) once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace quillo::base {

inline constexpr std::string_view kSealedPrefix = "qsec1:";

bool IsSealed(std::string_view stored);
Result<std::string> SealSecret(std::string_view plain);
Result<std::string> OpenSecret(std::string_view stored);

}  // namespace quillo::base
