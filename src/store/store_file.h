// Reading and writing one store file: the shared rules of every store in this folder.
//
// A missing file and a zero-byte file both mean an empty collection. Files are written as
// JSON with two-space indentation and no final line break, replaced atomically (a crash or
// a full disk mid-write leaves the old file whole, never an empty one that would read as
// "no records" and then be saved over) with mode 0600 applied at every write.
//
// Thread safety: free functions; each store serialises its own file with its lock.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/json.h"

namespace quillo::store {

inline constexpr mode_t kStoreFileMode = 0600;

// The file's text, or nullopt when the file is missing or empty. Other read errors are
// returned unchanged.
base::Result<std::optional<std::string>> ReadStoreFile(const std::string& path);

// Parses the file's text; nullopt for a missing or empty file. Read and JSON errors are
// returned unchanged.
base::Result<std::optional<base::Json>> ReadStoreJson(const std::string& path);

base::Status WriteStoreJson(const std::string& path, const base::Json& doc);

}  // namespace quillo::store
