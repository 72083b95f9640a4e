/*
 * Converts remote names between raw bytes and page text, with one UTF-8 test deciding the form
 * everywhere.
 */
#include "app/sftp/remote_path.h"

#include "base/format.h"
#include "base/ids.h"
#include "base/json.h"

namespace quillo::app {
namespace {

// Text is valid when the validator hands it back unchanged.
bool IsText(std::string_view bytes) { return base::ValidUtf8(bytes) == bytes; }

}  // namespace

base::Result<std::string> RemotePathFromPage(std::string_view text) {
  if (!text.starts_with('\0')) return std::string(text);
  // Skips the marker byte before decoding.
  auto bytes = base::Base64Decode(text.substr(1));
  if (!bytes) return base::Fail(base::Error::Wrap("remote path", bytes.error()));
  return *bytes;
}

std::string RemotePathToPage(std::string_view bytes) {
  if (IsText(bytes)) return std::string(bytes);
  return std::string(1, '\0') + base::Base64Encode(bytes);
}

std::string ShownRemoteName(std::string_view bytes) {
  if (IsText(bytes)) return std::string(bytes);
  const std::string quoted = base::Quote(bytes);
  // Drops the surrounding quotes that quoting added.
  return quoted.substr(1, quoted.size() - 2);
}

std::string RemoteNameBytes(std::string_view bytes) {
  // The Latin-1 bytes "caf\xe9" give "Y2Fm6Q==".
  return IsText(bytes) ? std::string() : base::Base64Encode(bytes);
}

}  // namespace quillo::app
