/*
 * Finds page files by scanning a table for an exact path; the extension mapping is separate, since
 * a found asset carries its own MIME type.
 */
#include "framework/assets.h"

#include <string>

namespace quillo::framework {

AssetHandler TableAssets(const Asset* table, std::size_t count) {
  // Only the pointer and count are captured, so the table must outlive the handler.
  return [table, count](std::string_view path) -> std::optional<Asset> {
    if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
    // Tested after the cut, so "/?v=1" becomes "/" and serves the index page too.
    if (path.empty() || path == "/") path = "/index.html";
    for (std::size_t i = 0; i < count; ++i) {
      if (table[i].path == path) return table[i];
    }
    return std::nullopt;
  };
}

std::string_view MimeFor(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  return "application/octet-stream";
}

}  // namespace quillo::framework
