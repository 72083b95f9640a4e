/*
 * Runs picture loading from file to base64, with the scaling and PNG encoding steps also tested on
 * their own. ImageMagick writes most of the inputs into a temporary directory, ReadImageFile loads
 * them, and Inspect decodes the result to learn its real format and size. One table covers files
 * that load, another the exact error for each refusal. The last test goes through the registered
 * tool, where the workspace policy and the attached image come into play.
 */
#include "harness/tools/image.h"

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/ids.h"
#include "harness/tools/testutil.h"

namespace harness::tools {
namespace {

namespace fs = std::filesystem;
namespace qb = quillo::base;
using testing::Call;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Makes a picture with ImageMagick, so decoding is checked on another encoder's output.
void Convert(const std::string& args, const std::string& out) {
  // The output path is quoted, but args is not, so that it can hold several words. A failed
  // assertion leaves Convert alone; the calling test carries on.
  std::string cmd = "convert " + args + " '" + out + "' 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// What the loaded bytes really are, as opposed to what the mime field claims. The format stays
// empty when neither signature matches.
struct Info {
  std::string format;
  int w = 0, h = 0;
};

Info Inspect(const LoadedImage& img) {
  qb::Result<std::string> bytes = qb::Base64Decode(img.b64);
  if (!bytes) return {};
  Info info;
  int c = 0;
  // Reads the size from the header without decoding the pixels.
  stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()), static_cast<int>(bytes->size()), &info.w,
                        &info.h, &c);
  if (bytes->starts_with("\x89PNG")) info.format = "png";
  if (bytes->starts_with("\xff\xd8\xff")) info.format = "jpeg";
  return info;
}

class ImageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The shell's command -v exits non-zero when convert is not on the PATH.
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick convert missing";
  }
  TempDir dir;
};

TEST_F(ImageTest, KeepsSmallFilesAndScalesLargeOnes) {
  Convert("-size 64x48 gradient:red-blue", dir / "photo.JPG");
  // The png: prefix makes ImageMagick write PNG data despite the .jpg name. The expected image/png
  // shows that the type comes from the content, not the extension.
  Convert("-size 64x48 xc:green", "png:" + (dir / "really-png.jpg"));
  Convert("-size 2000x1000 gradient:white-black", dir / "wide.png");
  Convert("-size 4000x1 xc:red", dir / "line.jpeg");
  // Exactly at the 1568 limit, so it must come through unscaled.
  Convert("-size 1568x1568 xc:blue", dir / "exact.png");
  Convert("-size 100x100 xc:yellow xc:red", dir / "anim.gif");  // two frames
  struct Case {
    std::string file;
    std::string mime;
    Info want;
    bool same_bytes;
  };
  // A file that fits keeps its own bytes; one that is scaled comes back as PNG, even from a JPEG.
  // For wide.png the factor is 1568/2000 = 0.784, so 1000 becomes 784. For line.jpeg the height
  // would be 0.392 and is held at 1. The GIF fits but is still turned into a PNG.
  std::vector<Case> cases = {
      {"photo.JPG", "image/jpeg", {"jpeg", 64, 48}, true},
      {"really-png.jpg", "image/png", {"png", 64, 48}, true},
      {"wide.png", "image/png", {"png", 1568, 784}, false},
      {"line.jpeg", "image/png", {"png", 1568, 1}, false},
      {"exact.png", "image/png", {"png", 1568, 1568}, true},
      {"anim.gif", "image/png", {"png", 100, 100}, false},
  };
  for (const Case& c : cases) {
    qb::Result<LoadedImage> img = ReadImageFile(dir / c.file);
    ASSERT_TRUE(img) << c.file << ": " << img.error().message();
    EXPECT_EQ(img->mime, c.mime) << c.file;
    Info got = Inspect(*img);
    EXPECT_EQ(got.format, c.want.format) << c.file;
    EXPECT_EQ(got.w, c.want.w) << c.file;
    EXPECT_EQ(got.h, c.want.h) << c.file;
    // Compares the encoded result with the raw file, so a needless decode and encode of a small
    // picture would show up here.
    EXPECT_EQ(img->b64 == qb::Base64Encode(ReadText(dir / c.file)), c.same_bytes) << c.file;
  }
  // The GIF's first frame, not the second.
  qb::Result<std::string> png = qb::Base64Decode(ReadImageFile(dir / "anim.gif")->b64);
  int w, h, n;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), static_cast<int>(png->size()), &w,
                                      &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(px[0], 255);
  // Green tells the frames apart: yellow has 255 there and red has 0. The red channel is 255 in
  // both.
  EXPECT_EQ(px[1], 255);  // yellow
  stbi_image_free(px);
}

TEST_F(ImageTest, RefusesWhatItCannotHandle) {
  WriteText(dir / "notes.txt", "x");
  WriteText(dir / "noext", "x");
  WriteText(dir / "fake.png", "definitely not a picture");
  Convert("-size 8x8 xc:red", dir / "pic.bmp");
  fs::copy(dir / "pic.bmp", dir / "bmp-named.png");
  // Filler bytes rather than a real picture: the 3 MiB file is accepted below, so WebP content is
  // passed on without being decoded. Only the size separates it from the 5 MiB one.
  WriteText(dir / "small.webp", std::string(3 * 1024 * 1024, 'w'));
  WriteText(dir / "big.webp", std::string(5 * 1024 * 1024, 'w'));
  // An ordinary open of a pipe for reading waits for a writer, and none exists here. The refusal
  // must therefore come without such a wait, or the test hangs.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0644), 0);
  // The target never runs out of data, so reading it to the end would not finish. The link has to
  // be refused before any read.
  fs::create_symlink("/dev/urandom", dir / "random.png");
  // Only a header: 8192x8192 at 16 bits a channel would take a gigabyte to decode.
  auto header_only = [&](const std::string& name, char depth) {
    // The explicit length of 16 is needed because the text contains zero bytes, at which a plain
    // string literal would be cut off. Width and height are each 0x2000, that is 8192.
    std::string ihdr("\0\0\0\x0dIHDR\0\0\x20\0\0\0\x20\0", 16);
    ihdr += depth;
    // The last four bytes stand where the chunk's checksum goes and are zero, not computed.
    ihdr += std::string("\x06\0\0\0\0\0\0\0", 8);
    WriteText(dir / name, std::string("\x89PNG\r\n\x1a\n", 8) + ihdr + std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  };
  header_only("deep.png", 16);
  header_only("flat.png", 8);
  {
    // Extending an empty file gives it the size 21 * 1024 * 1024 = 22020096 without writing that
    // much data.
    std::FILE* f = std::fopen((dir / "huge.gif").c_str(), "w");
    ASSERT_EQ(::ftruncate(::fileno(f), 21 * 1024 * 1024), 0);
    std::fclose(f);
  }
  struct Case {
    std::string file;
    std::string error;
  };
  // The bmp-named.png entry is a valid picture in a format outside the supported list, and gets
  // the same error as plain text under a .png name.
  std::vector<Case> cases = {
      {"notes.txt", "unsupported image type \"txt\" (supported: png/jpg/jpeg/webp/gif)"},
      {"noext", "unsupported image type \"\" (supported: png/jpg/jpeg/webp/gif)"},
      {"fake.png", "decode png image: image: unknown format"},
      {"bmp-named.png", "decode png image: image: unknown format"},
      {"big.webp", "webp file too large to pass through (5242880 bytes)"},
      {"huge.gif", "image file too large (22020096 bytes)"},
      {"pipe.png", "\"" + (dir / "pipe.png") + "\" is not a regular file"},
      {"random.png", "\"" + (dir / "random.png") + "\" became a symbolic link (or one appeared on its way) after it "
                                                  "was checked; not opened"},
      {"deep.png", "decode png image: picture too large to decode (8192x8192 pixels, 16 bits a channel)"},
  };
  for (const Case& c : cases) {
    qb::Result<LoadedImage> img = ReadImageFile(dir / c.file);
    ASSERT_FALSE(img) << c.file;
    EXPECT_EQ(img.error().message(), c.error) << c.file;
  }
  // The same size at 8 bits passes the bound and fails only for want of pixel data.
  qb::Result<LoadedImage> flat = ReadImageFile(dir / "flat.png");
  ASSERT_FALSE(flat);
  // Looks for the absence of the size message instead of an exact text, since the wording of the
  // later decode failure does not matter here.
  EXPECT_EQ(flat.error().message().find("too large"), std::string::npos) << flat.error().message();
  qb::Result<LoadedImage> webp = ReadImageFile(dir / "small.webp");
  ASSERT_TRUE(webp);
  EXPECT_EQ(webp->mime, "image/webp");
}

TEST(DownscaleTest, BoxAveragesPremultipliedPixels) {
  // 4x2: left half opaque red and transparent, right half opaque blue.
  Picture src{.width = 4, .height = 2, .premultiplied = false, .rgba = {}};
  // Appends one pixel; the calls below fill the picture row by row, from the top left.
  auto px = [&](std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    src.rgba.insert(src.rgba.end(), {r, g, b, a});
  };
  px(255, 0, 0, 255), px(255, 0, 0, 0), px(0, 0, 255, 255), px(0, 0, 255, 255);
  px(255, 0, 0, 255), px(255, 0, 0, 0), px(0, 0, 255, 255), px(0, 0, 255, 255);
  // Halving 4x2 gives 2x1, so each output pixel averages a box of 2x2 source pixels.
  Picture out = Downscale(src, 2);
  ASSERT_EQ(out.width, 2);
  ASSERT_EQ(out.height, 1);
  EXPECT_TRUE(out.premultiplied);
  // Left box: two opaque reds and two transparent pixels whose colour must not count.
  EXPECT_EQ(std::vector<int>(out.rgba.begin(), out.rgba.begin() + 4), (std::vector<int>{127, 0, 0, 127}));
  EXPECT_EQ(std::vector<int>(out.rgba.begin() + 4, out.rgba.end()), (std::vector<int>{0, 0, 255, 255}));
  EXPECT_EQ(Downscale(src, 4).rgba, src.rgba) << "a picture that fits is left alone";

  // The PNG stores straight alpha: the half-transparent red comes back as full red.
  qb::Result<std::string> png = EncodePng(out);
  ASSERT_TRUE(png);
  int w, h, n;
  stbi_uc* back = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), static_cast<int>(png->size()), &w,
                                        &h, &n, 4);
  ASSERT_NE(back, nullptr);
  // Undoing the weighting gives 127 * 255 / 127 = 255 for red, while alpha stays at 127.
  EXPECT_EQ(std::vector<int>(back, back + 4), (std::vector<int>{255, 0, 0, 127}));
  stbi_image_free(back);

  Picture tall{.width = 3, .height = 5000, .premultiplied = false, .rgba = std::vector<std::uint8_t>(3 * 5000 * 4, 200)};
  Picture t = Downscale(tall, 1568);
  EXPECT_EQ(t.width, 1);  // 3 * 0.3136 rounds down to 0: at least 1
  EXPECT_EQ(t.height, 1568);
}

TEST(ReadImageToolTest, ResolvesAgainstTheWorkspaceAndAttachesThePicture) {
  TempDir ws;
  ASSERT_EQ(std::system(("convert -size 10x10 xc:red '" + (ws / "shot.png") + "'").c_str()), 0);
  auto policy = std::make_shared<FsPolicy>(ws.path(), false, true, nullptr);
  Registry reg;
  RegisterReadImage(reg, policy);
  Result r = Call(reg, "read_image", R"({"file_path":"shot.png"})");
  EXPECT_EQ(r.text,
            "image shot.png (image/png) loaded and will be attached to your next context as an image part; "
            "describe/analyze it directly");
  ASSERT_EQ(r.images.size(), 1u);
  EXPECT_EQ(r.images[0].mime, "image/png");
  // At 10x10 nothing is scaled, so the attached data must equal the file's own bytes.
  EXPECT_EQ(r.images[0].b64, qb::Base64Encode(ReadText(ws / "shot.png")));
  // An absolute path outside the workspace is stopped with a policy error, not reported as a
  // missing file.
  EXPECT_TRUE(Call(reg, "read_image", R"({"file_path":"/etc/x.png"})").text.starts_with("error: [read-policy:"));
  EXPECT_EQ(Call(reg, "read_image", "{}").text, "error: file_path is required");
}

}  // namespace
}  // namespace harness::tools
