/*
 * Checks that sealed values open to the original bytes, that values without the seal prefix pass
 * through untouched, and that altered or foreign ones give an error. The key path comes from an
 * environment variable, which the fixture sets before the first test because it has no effect once
 * the key is loaded. All tests therefore work with the same key.
 */
#include "base/secret.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/ids.h"
#include "base/temp_dir.h"

namespace quillo::base {
namespace {

// The key is loaded once a process, so the whole suite shares one key file in a fresh
// folder chain that the first use has to make.
class SecretTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    key_path_ = *dir_ / "data/quillo/secret.key";
    ::setenv("QUILLO_SECRET_KEY_FILE", key_path_.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
  static std::string key_path_;
};
TempDir* SecretTest::dir_ = nullptr;
std::string SecretTest::key_path_;

mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type and keeps the permission bits, so 0100600 becomes 0600.
  return st.st_mode & 07777;
}

TEST_F(SecretTest, SealOpenRoundTripAndKeyFile) {
  // The explicit length of 5 keeps the leading zero byte, at which a plain literal would end.
  for (std::string plain : {std::string("hunter2"), std::string(), std::string("\0bin\xff", 5), std::string(5000, 'x')}) {
    auto sealed = SealSecret(plain);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(IsSealed(*sealed));
    EXPECT_TRUE(sealed->starts_with("qsec1:"));
    // An empty string is found in any text, so this check would fail for it.
    if (!plain.empty()) {
      EXPECT_EQ(sealed->find(plain), std::string::npos);
    }
    auto opened = OpenSecret(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, plain);
  }
  EXPECT_NE(*SealSecret("same"), *SealSecret("same"));  // fresh nonce each time

  EXPECT_EQ(ModeOf(key_path_), 0600u);
  EXPECT_EQ(ModeOf(*dir_ / "data/quillo"), 0700u);
  EXPECT_EQ(ReadFile(key_path_)->size(), 32u);
}

TEST_F(SecretTest, PlainValuesPassThrough) {
  // The last two are near misses, one without the colon and one in capitals, so the prefix must
  // match exactly.
  for (const char* plain : {"", "password", "qsec1", "QSEC1:abc"}) {
    EXPECT_FALSE(IsSealed(plain));
    auto opened = OpenSecret(plain);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plain);
  }
}

TEST_F(SecretTest, TamperedOrForeignValuesAreErrors) {
  auto sealed = SealSecret("top secret");
  ASSERT_TRUE(sealed);
  // The box is a 24-byte nonce, 10 bytes of ciphertext and a 16-byte tag, 50 in all. Offsets 0, 30
  // and 49 below thus hit one part each.
  std::string box = *Base64Decode(sealed->substr(kSealedPrefix.size()));

  std::vector<std::string> bad;
  for (std::size_t at : {std::size_t{0}, std::size_t{30}, box.size() - 1}) {  // nonce, ciphertext, tag
    std::string flipped = box;
    flipped[at] = static_cast<char>(flipped[at] ^ 1);
    bad.push_back(std::string(kSealedPrefix) + Base64Encode(flipped));
  }
  bad.push_back(std::string(kSealedPrefix) + Base64Encode(box.substr(0, box.size() - 1)));
  // A nonce and a tag alone take 40 bytes, so 39 is one short of the smallest possible box.
  bad.push_back(std::string(kSealedPrefix) + Base64Encode(box.substr(0, 39)));
  bad.push_back(std::string(kSealedPrefix) + "not*base64");
  bad.push_back(std::string(kSealedPrefix));

  // Sealed under another user's key.
  unsigned char other_key[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
  randombytes_buf(other_key, sizeof other_key);
  // This box has the right layout and a valid tag, so only the different key can make it fail.
  std::string foreign(24 + 3 + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(foreign.data());
  randombytes_buf(nonce, 24);
  unsigned long long len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + 24, &len, reinterpret_cast<const unsigned char*>("abc"), 3,
                                             nullptr, 0, nullptr, nonce, other_key);
  bad.push_back(std::string(kSealedPrefix) + Base64Encode(foreign));

  for (const auto& value : bad) {
    auto opened = OpenSecret(value);
    ASSERT_FALSE(opened) << value;
    // Whatever the cause, the error begins with the same words.
    EXPECT_TRUE(opened.error().message().starts_with("open secret: ")) << opened.error().message();
  }
}

}  // namespace
}  // namespace quillo::base
