// The "read_image" tool: a PNG, JPEG, WebP or GIF file handed to the model as a picture.
// Small PNG and JPEG files pass unchanged, WebP passes unchanged up to 4 MiB, and GIFs and
// pictures over 1568 pixels on a side are scaled down (box average) and sent as PNG.
// Decoding is by content (PNG, JPEG, GIF only); files above 20 MiB are refused by their size
// before reading, and only regular files are opened.
//
// Thread safety: free functions, no shared state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "harness/tools/fs_policy.h"
#include "harness/tools/registry.h"

namespace harness::tools {

inline constexpr int kImageMaxSide = 1568;

// 8-bit RGBA pixels, row by row. Values are premultiplied by alpha when `premultiplied`.
struct Picture {
  int width = 0;
  int height = 0;
  bool premultiplied = false;
  std::vector<std::uint8_t> rgba;
};

struct LoadedImage {
  std::string mime;
  std::string b64;
};

quillo::base::Result<LoadedImage> ReadImageFile(const std::string& path);

// Box-average downscale so that the longer side is at most `max_side`; a picture that fits
// is returned unchanged. The result is premultiplied.
Picture Downscale(const Picture& src, int max_side);

// PNG bytes of a picture (straight alpha in the file).
quillo::base::Result<std::string> EncodePng(const Picture& pic);

void RegisterReadImage(Registry& registry, std::shared_ptr<FsPolicy> policy);

}  // namespace harness::tools
