// Page assets: the files of the built page, compiled into the binary.
//
// Thread safety: immutable tables; read from any thread.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace quillo::framework {

struct Asset {
  std::string_view path;  // "/index.html", "/assets/index.js"
  std::string_view mime;
  std::string_view body;
};

// Serves a request path; nullopt for an unknown path.
using AssetHandler = std::function<std::optional<Asset>(std::string_view path)>;

// A handler over a table; "/" and "" serve "/index.html"; query strings are ignored.
AssetHandler TableAssets(const Asset* table, std::size_t count);

// The embedded page (generated at build from frontend/dist).
AssetHandler EmbeddedPage();

// The MIME type for a file name by its extension.
std::string_view MimeFor(std::string_view path);

}  // namespace quillo::framework
