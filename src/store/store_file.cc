/*
 * Layers JSON on plain file access: ReadStoreFile folds a missing and an empty file into nullopt,
 * and ReadStoreJson parses only what remains, so neither case turns into a JSON error.
 */
#include "store/store_file.h"

#include "base/files.h"

namespace quillo::store {

base::Result<std::optional<std::string>> ReadStoreFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    if (base::Is(text.error(), base::kFileNotFound)) return std::optional<std::string>();
    return base::Fail(text.error());
  }
  // Only zero bytes count as empty; a lone line break is returned as text.
  if (text->empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(*text));
}

base::Result<std::optional<base::Json>> ReadStoreJson(const std::string& path) {
  auto text = ReadStoreFile(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<base::Json>();
  auto doc = base::JsonParse(**text);
  if (!doc) return base::Fail(doc.error());
  return std::optional<base::Json>(std::move(*doc));
}

base::Status WriteStoreJson(const std::string& path, const base::Json& doc) {
  return base::WriteFileAtomic(path, base::JsonIndent(doc, "  "), kStoreFileMode);
}

}  // namespace quillo::store
