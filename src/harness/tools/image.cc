/*
 * Turns an image file into base64 text and a MIME type for the model. ReadImageFile filters by
 * extension and size, passes WebP on undecoded, and decodes the rest with stb_image once the
 * declared dimensions are found acceptable. A PNG or JPEG that fits is decoded only to prove that
 * it is readable, and its original bytes are sent. GIFs and larger pictures go through
 * DownscalePixels and then EncodePng, which undoes the alpha premultiplication that scaling
 * introduces. The registered tool asks the policy about the path before any of this.
 */
#include "harness/tools/image.h"

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <algorithm>
#include <cctype>
#include <cmath>

#include "base/format.h"
#include "base/ids.h"
#include "harness/tools/args.h"
#include "harness/tools/paths.h"

namespace harness::tools {

namespace qb = quillo::base;

namespace {

constexpr std::int64_t kMaxImageBytes = 20 * 1024 * 1024;
// WebP is not decoded here and so cannot be scaled down; this bounds what is sent as it is.
constexpr std::int64_t kMaxWebpBytes = 4 * 1024 * 1024;
// At 8 bits a channel this agrees with kMaxDecodeBytes: 64 Mi pixels * 4 bytes * 2 buffers = 512
// MiB. A 16-bit picture reaches the byte limit first, at 32 Mi pixels.
constexpr std::int64_t kMaxDecodedPixels = 64LL * 1024 * 1024;
// What decoding may allocate, estimated as two buffers of the picture at its own depth (the
// decoder's and the 8-bit result): a 16-bit picture counts twice.
constexpr std::int64_t kMaxDecodeBytes = 512LL * 1024 * 1024;

enum class Format { kUnknown, kPng, kJpeg, kGif };

Format Sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return Format::kPng;
  if (b.size() >= 3 && b.substr(0, 3) == std::string_view("\xff\xd8\xff", 3)) return Format::kJpeg;
  if (b.size() >= 6 && (b.substr(0, 6) == "GIF87a" || b.substr(0, 6) == "GIF89a")) return Format::kGif;
  return Format::kUnknown;
}

// Scans back from the end and stops at a separator, so a dot in a folder name does not count:
// "a.b/Photo.JPG" gives "jpg", "a.b/photo" gives "".
std::string Extension(std::string_view path) {
  std::size_t i = path.size();
  while (i > 0) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') return "";
    if (c == '.') break;
    --i;
  }
  if (i == 0) return "";
  std::string ext(path.substr(i));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// 8-bit straight alpha -> 16-bit premultiplied, as a decoder's colour model reports it.
inline std::uint32_t Premul16(std::uint8_t c, std::uint8_t a) {
  // Multiplying by 0x101 stretches 0..255 to exactly 0..0xffff, and the largest product, 0xffff *
  // 0xffff, still fits in 32 unsigned bits. Example: c = 255, a = 128 gives 0xffff * 0x8080 /
  // 0xffff = 0x8080.
  std::uint32_t c16 = c * 0x101u, a16 = a * 0x101u;
  return c16 * a16 / 0xffffu;
}

// Appends, so the result is right however many pieces the writer delivers; ctx is the std::string
// that EncodePng hands over.
void PngSink(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

}  // namespace

namespace {

// Downscale over pixels it does not own, so a decoder's buffer is never copied whole.
Picture DownscalePixels(const std::uint8_t* rgba, int w, int h, bool premultiplied, int max_side) {
  // A picture that fits keeps its own alpha form, so a small GIF reaches EncodePng as straight
  // alpha and skips the division there.
  if (w <= max_side && h <= max_side) {
    return Picture{.width = w, .height = h, .premultiplied = premultiplied,
                   .rgba = std::vector<std::uint8_t>(rgba, rgba + std::size_t(w) * h * 4)};
  }
  // Example: 3136x1000 with max_side 1568 gives factor 0.5 and 1568x500. For 10000x2 the height
  // would floor to 0, so max keeps one row.
  const double factor = static_cast<double>(max_side) / static_cast<double>(std::max(w, h));
  const int nw = std::max(1, static_cast<int>(std::floor(w * factor)));
  const int nh = std::max(1, static_cast<int>(std::floor(h * factor)));
  const double sx = static_cast<double>(w) / nw, sy = static_cast<double>(h) / nh;
  Picture out{.width = nw, .height = nh, .premultiplied = true, .rgba = std::vector<std::uint8_t>(std::size_t(nw) * nh * 4)};
  for (int i = 0; i < nh; ++i) {
    int y0 = static_cast<int>(std::floor(i * sy));
    // A box ends where the next one starts: h = 5 and nh = 2 give sy = 2.5 and rows 0-1, then 2-4.
    // The inner max keeps at least one row, so n below is not zero; the outer min stays inside the
    // picture.
    int y1 = std::min(h, std::max(y0 + 1, static_cast<int>(std::floor((i + 1) * sy))));
    for (int j = 0; j < nw; ++j) {
      int x0 = static_cast<int>(std::floor(j * sx));
      int x1 = std::min(w, std::max(x0 + 1, static_cast<int>(std::floor((j + 1) * sx))));
      std::uint64_t r = 0, g = 0, b = 0, a = 0;
      for (int y = y0; y < y1; ++y) {
        const std::uint8_t* p = &rgba[(std::size_t(y) * w + x0) * 4];
        for (int x = x0; x < x1; ++x, p += 4) {
          if (premultiplied) {
            r += p[0] * 0x101u;
            g += p[1] * 0x101u;
            b += p[2] * 0x101u;
          } else {
            // Weighting colour by alpha before averaging keeps the hidden colour of transparent
            // pixels out. Opaque red beside fully transparent green averages to r = 0x7fff, g = 0,
            // a = 0x7fff, stored as 127, 0, 127; EncodePng turns that back into pure red at half
            // alpha.
            r += Premul16(p[0], p[3]);
            g += Premul16(p[1], p[3]);
            b += Premul16(p[2], p[3]);
          }
          a += p[3] * 0x101u;
        }
      }
      const std::uint64_t n = std::uint64_t(y1 - y0) * std::uint64_t(x1 - x0);
      std::uint8_t* q = &out.rgba[(std::size_t(i) * nw + j) * 4];
      q[0] = static_cast<std::uint8_t>((r / n) >> 8);
      q[1] = static_cast<std::uint8_t>((g / n) >> 8);
      q[2] = static_cast<std::uint8_t>((b / n) >> 8);
      q[3] = static_cast<std::uint8_t>((a / n) >> 8);
    }
  }
  return out;
}

}  // namespace

Picture Downscale(const Picture& src, int max_side) {
  if (src.width <= max_side && src.height <= max_side) return src;
  return DownscalePixels(src.rgba.data(), src.width, src.height, src.premultiplied, max_side);
}

qb::Result<std::string> EncodePng(const Picture& pic) {
  std::vector<std::uint8_t> straight;
  const std::uint8_t* data = pic.rgba.data();
  if (pic.premultiplied) {
    straight.resize(pic.rgba.size());
    for (std::size_t k = 0; k < pic.rgba.size(); k += 4) {
      std::uint32_t a16 = pic.rgba[k + 3] * 0x101u;
      for (int c = 0; c < 3; ++c) {
        std::uint32_t c16 = pic.rgba[k + c] * 0x101u;
        // Undoes the premultiplication. Full alpha needs no change, and zero alpha has no colour
        // left to recover and would divide by zero. Example: c = 64, a = 128 gives 16448 * 65535 /
        // 32896 = 32767, whose high byte is 127. The min caps a colour that exceeds its alpha.
        straight[k + c] = a16 == 0xffff ? pic.rgba[k + c]
                          : a16 == 0     ? 0
                                         : static_cast<std::uint8_t>(std::min<std::uint32_t>(0xffff, c16 * 0xffffu / a16) >> 8);
      }
      straight[k + 3] = pic.rgba[k + 3];
    }
    data = straight.data();
  }
  std::string out;
  if (stbi_write_png_to_func(PngSink, &out, pic.width, pic.height, 4, data, pic.width * 4) == 0) {
    return qb::Fail("encode png: write failed");
  }
  return out;
}

qb::Result<LoadedImage> ReadImageFile(const std::string& path) {
  std::string ext = Extension(path);
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp" && ext != "gif") {
    return qb::Fail("unsupported image type " + qb::Quote(ext) + " (supported: png/jpg/jpeg/webp/gif)");
  }
  qb::Result<RegularFile> file = RegularFile::OpenNoLinks(path, path);
  if (!file) return qb::Fail(file.error());
  if (file->size() > kMaxImageBytes) return qb::Fail("image file too large (" + std::to_string(file->size()) + " bytes)");
  qb::Result<std::string> bytes = file->ReadAll(static_cast<std::size_t>(kMaxImageBytes));
  if (!bytes) return qb::Fail(bytes.error());
  const auto size = static_cast<std::int64_t>(bytes->size());
  // The extension alone selects this branch, and it must come before Sniff, which knows no WebP
  // signature and would report an unknown format.
  if (ext == "webp") {
    if (size > kMaxWebpBytes) return qb::Fail("webp file too large to pass through (" + std::to_string(size) + " bytes)");
    return LoadedImage{.mime = "image/webp", .b64 = qb::Base64Encode(*bytes)};
  }
  Format format = Sniff(*bytes);
  if (format == Format::kUnknown) return qb::Fail("decode " + ext + " image: image: unknown format");
  int w = 0, h = 0, channels = 0;
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes->data());
  const int data_len = static_cast<int>(bytes->size());
  // A small file may declare a huge picture: refuse it before allocating the pixels.
  if (stbi_info_from_memory(data, data_len, &w, &h, &channels) != 0) {
    const std::int64_t pixels = std::int64_t(w) * h;
    const std::int64_t depth = stbi_is_16_bit_from_memory(data, data_len) != 0 ? 2 : 1;
    // The pixel test comes first so that the product after it cannot overflow. Example: 8000x8000
    // is 64,000,000 pixels and needs 512,000,000 bytes at 8 bits, which passes; at 16 bits it
    // needs twice that and is refused.
    if (pixels > kMaxDecodedPixels || pixels * 4 * depth * 2 > kMaxDecodeBytes) {
      return qb::Fail("decode " + ext + " image: picture too large to decode (" + std::to_string(w) + "x" +
                      std::to_string(h) + " pixels" + (depth == 2 ? ", 16 bits a channel" : "") + ")");
    }
  }
  // Asking for 4 channels yields RGBA whatever the file holds, which is the layout DownscalePixels
  // expects. For a GIF this call returns the first frame only.
  stbi_uc* px = stbi_load_from_memory(data, data_len, &w, &h, &channels, 4);
  if (px == nullptr) {
    const char* why = stbi_failure_reason();
    return qb::Fail("decode " + ext + " image: " + std::string(why != nullptr ? why : "corrupt image"));
  }
  if (format == Format::kGif || w > kImageMaxSide || h > kImageMaxSide) {
    Picture small = DownscalePixels(px, w, h, false, kImageMaxSide);
    // The scaled picture owns its pixels, so the decoder's buffer can go before encoding starts.
    stbi_image_free(px);
    qb::Result<std::string> png = EncodePng(small);
    if (!png) return qb::Fail(png.error());
    return LoadedImage{.mime = "image/png", .b64 = qb::Base64Encode(*png)};
  }
  stbi_image_free(px);
  // The MIME type follows the sniffed content, not the name: a PNG called photo.jpg is sent as
  // image/png.
  return LoadedImage{.mime = format == Format::kPng ? "image/png" : "image/jpeg", .b64 = qb::Base64Encode(*bytes)};
}

void RegisterReadImage(Registry& registry, std::shared_ptr<FsPolicy> policy) {
  registry.Register("read_image", [policy](const qb::Context&, std::string_view args) -> qb::Result<Result> {
    std::string file_path;
    if (auto st = DecodeJSON(args, {{"file_path", &file_path}}); !st) return qb::Fail(st.error());
    if (file_path.empty()) return qb::Fail("file_path is required");
    qb::Result<std::string> resolved = policy->CheckRead(file_path);
    if (!resolved) return qb::Fail(resolved.error());
    // Opens the path that the policy returned, while the reply names the path as the model wrote
    // it.
    qb::Result<LoadedImage> img = ReadImageFile(*resolved);
    if (!img) return qb::Fail(img.error());
    Result r = TextResult("image " + file_path + " (" + img->mime +
                          ") loaded and will be attached to your next context as an image part; describe/analyze it "
                          "directly");
    r.images.push_back(Image{.mime = img->mime, .b64 = std::move(img->b64)});
    return r;
  });
}

}  // namespace harness::tools
