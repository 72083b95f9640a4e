/*
 * Checks how Codec turns JSON into C++ values and back. DecodeError reduces a decode to its error
 * text, with "" for success, so most cases fit on one line. The remaining tests cover null, bytes
 * as base64, the key order of maps and the leaving out of empty members.
 */
#include "framework/codec.h"

#include <gtest/gtest.h>

namespace quillo::framework {
namespace {

using base::Json;

// Invalid JSON in a test case fails at the EXPECT_TRUE, so a returned text always comes from the
// codec and not from the parser.
template <typename T>
std::string DecodeError(const char* text) {
  T out{};
  auto j = base::JsonParse(text);
  EXPECT_TRUE(j.has_value()) << text;
  auto st = Codec<T>::Decode(*j, out);
  return st ? std::string() : st.error().message();
}

TEST(CodecTest, DecodeRefusesWrongTypesWithClearTexts) {
  EXPECT_EQ(DecodeError<int>("\"7\""), "want number, got string");
  EXPECT_EQ(DecodeError<int>("1.5"), "want whole number, got 1.5");
  // This is 2 to the power 32, one more than even an unsigned 32-bit number can hold.
  EXPECT_EQ(DecodeError<int>("4294967296"), "number 4294967296 out of range");
  EXPECT_EQ(DecodeError<std::int64_t>("true"), "want number, got bool");
  EXPECT_EQ(DecodeError<std::string>("12"), "want string, got number");
  EXPECT_EQ(DecodeError<bool>("\"true\""), "want bool, got string");
  EXPECT_EQ(DecodeError<std::vector<std::string>>("[\"a\", 2]"), "element 1: want string, got number");
  EXPECT_EQ(DecodeError<std::vector<int>>("{}"), "want list, got object");
  // The extra parentheses keep the comma between the template arguments from splitting the macro's
  // arguments.
  EXPECT_EQ((DecodeError<std::map<std::string, int>>("{\"x\": \"y\"}")), "field \"x\": want number, got string");
  // Only the presence of an error is checked here, not its wording; "@" is not in the base64
  // alphabet.
  EXPECT_EQ(DecodeError<Bytes>("\"@@@\"").empty(), false);
  // Accepted forms.
  EXPECT_EQ(DecodeError<int>("3.0"), "");
  EXPECT_EQ(DecodeError<double>("3"), "");
  EXPECT_EQ(DecodeError<std::vector<int>>("null"), "");
}

// Null counts as "not given": a plain value keeps what it had, here 5, while an optional loses its
// 3.
TEST(CodecTest, NullLeavesValuesAndOptionalsBecomeEmpty) {
  int n = 5;
  ASSERT_TRUE(Codec<int>::Decode(Json(nullptr), n));
  EXPECT_EQ(n, 5);
  std::optional<int> opt = 3;
  ASSERT_TRUE(Codec<std::optional<int>>::Decode(Json(nullptr), opt));
  EXPECT_FALSE(opt.has_value());
  EXPECT_TRUE(Codec<std::optional<int>>::Encode(std::nullopt).is_null());
}

TEST(CodecTest, BytesTravelAsBase64AndMapsInKeyOrder) {
  // The literal is split because "\xffab" would be read as one long hex escape, and the length 4
  // keeps the leading zero byte. The bytes 00 ff 61 62 encode to "AP9hYg==".
  Bytes raw{std::string("\x00\xff" "ab", 4)};
  Json j = Codec<Bytes>::Encode(raw);
  EXPECT_EQ(j.get<std::string>(), "AP9hYg==");
  Bytes back;
  ASSERT_TRUE(Codec<Bytes>::Decode(j, back));
  EXPECT_EQ(back, raw);

  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  EXPECT_EQ(base::JsonCompact(Codec<std::map<std::string, int>>::Encode(m)), "{\"a\":1,\"b\":2}");
}

TEST(CodecTest, OmitEmptyMembers) {
  Json o = Json::object();
  // With the last argument true an empty value is left out, so "a" and "c" vanish while "b" is
  // written as "".
  EncodeMember(o, "a", std::string(), true);
  EncodeMember(o, "b", std::string(), false);
  EncodeMember(o, "c", std::vector<int>{}, true);
  EncodeMember(o, "d", std::optional<bool>(false), true);  // set to false: written
  EXPECT_EQ(base::JsonCompact(o), "{\"b\":\"\",\"d\":false}");
}

}  // namespace
}  // namespace quillo::framework
