/*
 * Holds the fast scanner for streamed chat events to the results of the full JSON decode. Each row
 * of the table goes through DecodeChunk, which sets the standard, then ScanChunk, which must
 * accept or decline as the row says and match the standard when it accepts. ReadChunk must then
 * equal the full decode whether or not the scanner took the event. These three results use
 * separate StreamChunk objects, while the last test deliberately reuses one to show that nothing
 * of an earlier event remains.
 */
#include "harness/llm/chunk.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace harness::llm {
namespace {

// Spells out a chunk for failure messages; equality itself is decided by the == operator. Brackets
// make empty texts visible, and has_index is printed beside index because an absent index and an
// explicit 0 would otherwise look alike.
std::string Describe(const StreamChunk& c) {
  std::string s = "object=" + std::to_string(c.object) + " usage=" + std::to_string(c.usage.has_value()) +
                  " error=" + c.error.value_or("-") + " choice=" + std::to_string(c.has_choice) + " finish=" +
                  c.finish_reason + " delta=" + std::to_string(c.has_delta) + " rc=[" + c.reasoning_content +
                  "] r=[" + c.reasoning + "] content=[" + c.content + "]";
  for (const auto& f : c.fragments) {
    s += " frag(" + std::to_string(f.has_index) + "," + std::to_string(f.index) + "," + f.id + "," + f.name + "," +
         f.arguments + ")";
  }
  return s;
}

// One event and what is expected of it. A false fast is a required outcome too: it marks input
// that the scanner must hand over to the full decode.
struct ChunkCase {
  std::string what;
  std::string data;
  bool fast;                                  // the scanner handles it alone
  // Left out, the content goes unchecked; an empty string instead demands that the decoded content
  // be empty. The default lets rows stop after the flag.
  std::optional<std::string> content = {};   // what the full decode reads as the content
};

// The scanner must agree with the full decode wherever it answers, and must answer for the
// shapes endpoints send all the time (else the stream is slow again without any test noticing).
TEST(ChunkTest, ScannerAgreesWithTheFullDecode) {
  // Joined around a JSON value, the two halves give
  // {"choices":[{"index":0,"delta":{"content":"x"}}]}, so a row shows just the part under test.
  // The closing half ends the delta, the choice, the array and the event.
  const std::string pre = R"({"choices":[{"index":0,"delta":{"content":)";
  const std::string post = "}}]}";
  std::string deep = "1";
  // Wraps 1 in 40 arrays, a depth at which the scanner is expected to decline although the full
  // decode still reads the event.
  for (int i = 0; i < 40; ++i) deep = "[" + deep + "]";
  const std::vector<ChunkCase> cases = {
      {"plain content", pre + R"("hi there")" + post, true, "hi there"},
      {"the usual envelope",
       R"({"id":"c-1","object":"chat.completion.chunk","created":1712345678,"model":"m","system_fingerprint":null,)"
       R"("choices":[{"index":0,"delta":{"role":"assistant","content":"x"},"logprobs":null,"finish_reason":null}],"usage":null})",
       true, "x"},
      {"escapes", pre + R"("a\"b\\c\/d\b\f\n\r\t")" + post, true, "a\"b\\c/d\b\f\n\r\t"},
      {"unicode escapes", pre + R"("\u00e9\u4e2d \ud83d\ude00")" + post, true, "\u00e9\u4e2d \U0001F600"},
      {"raw UTF-8", pre + "\"\u4e2d\u6587 \U0001F600\"" + post, true, "\u4e2d\u6587 \U0001F600"},
      {"NUL escape", pre + R"("a\u0000b")" + post, true, std::string("a\0b", 3)},
      {"lone high surrogate", pre + R"("a\ud83d")" + post, false, "a\uFFFD"},
      {"lone low surrogate", pre + R"("a\ude00")" + post, false, "a\uFFFD"},
      {"a pair split over two events, its second half", pre + R"("\ude00 done")" + post, false, "\uFFFD done"},
      {"high surrogate then a letter", pre + R"("\ud83d\u0041")" + post, false, "\uFFFDA"},
      {"invalid UTF-8", pre + "\"a\xff" "b\"" + post, false, "a\uFFFDb"},
      {"truncated UTF-8", pre + "\"a\xe4\xb8\"" + post, false, "a\uFFFD\uFFFD"},
      {"key in other case", R"({"choices":[{"delta":{"Content":"x"}}]})", false, "x"},
      {"top key in other case", R"({"CHOICES":[{"delta":{"content":"x"}}]})", false, "x"},
      {"both cases of a key", R"({"choices":[{"delta":{"Content":"a","content":"b"}}]})", false, "b"},
      {"repeated key", R"({"choices":[{"delta":{"content":"a","content":"b"}}]})", false},
      {"escaped key", R"({"choices":[{"delta":{"con\u0074ent":"x"}}]})", false, "x"},
      {"keys in another order",
       R"({"usage":null,"choices":[{"finish_reason":"stop","delta":{"content":"x"},"index":0}],"id":"a"})", true, "x"},
      {"nulls everywhere",
       R"({"choices":[{"index":0,"finish_reason":null,"delta":{"content":null,"reasoning":null,"tool_calls":null}}]})",
       true, ""},
      {"unknown members of every kind",
       R"({"x":{"a":[1,-2,true,false,null,{"b":"c"}],"d":{}},"choices":[{"logprobs":{"content":[{"token":"t","bytes":[116]}]},)"
       R"("delta":{"refusal":null,"extra":[],"content":"y"}}]})",
       true, "y"},
      {"white space between tokens", " { \"choices\" : [ { \"delta\" : { \"content\" : \"x\" } } ] } ", true, "x"},
      {"several choices", R"({"choices":[{"delta":{"content":"first"}},{"delta":{"content":"second"}},3]})", true,
       "first"},
      {"empty choices", R"({"choices":[]})", true},
      {"empty object", "{}", true},
      {"finish without delta", R"({"choices":[{"index":0,"finish_reason":"length"}]})", true},
      {"both reasoning keys", R"({"choices":[{"delta":{"reasoning_content":"a","reasoning":"b","content":"c"}}]})", true,
       "c"},
      {"tool-call fragments",
       R"({"choices":[{"delta":{"tool_calls":[{"index":1,"id":"call_1","type":"function","function":{"name":"bash","arguments":""}},)"
       R"({"index":0,"function":{"arguments":"{\"a\":"}},{"function":{"name":null,"arguments":null},"id":null,"index":null}]}}]})",
       true},
      {"fragment index as a fraction", R"({"choices":[{"delta":{"tool_calls":[{"index":1.0,"function":{"arguments":"x"}}]}}]})",
       false},
      {"fragment index as text", R"({"choices":[{"delta":{"tool_calls":[{"index":"0","function":{"arguments":"x"}}]}}]})",
       false},
      {"fragment not an object", R"({"choices":[{"delta":{"tool_calls":[7,{"index":0,"id":"a"}]}}]})", false},
      {"function not an object", R"({"choices":[{"delta":{"tool_calls":[{"index":0,"function":"f"}]}}]})", false},
      {"content not a string", pre + "5" + post, false, ""},
      {"delta null", R"({"choices":[{"delta":null,"finish_reason":"stop"}]})", false},
      {"first choice not an object", R"({"choices":[1,{"delta":{"content":"x"}}]})", false},
      {"usage record", R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":4,"prompt_tokens_details":{"cached_tokens":2}}})",
       false},
      {"usage beside a choice", R"({"choices":[{"delta":{"content":"x"}}],"usage":{"prompt_tokens":1,"completion_tokens":2}})",
       false, "x"},
      {"unreadable usage", R"({"choices":[],"usage":{"prompt_tokens":"many"}})", false},
      {"error object", R"({"error":{"message":"overloaded","code":529}})", false},
      {"error text", R"({"error":"bad"})", false},
      {"error beside choices", R"({"error":{"message":"x"},"choices":[{"delta":{"content":"y"}}]})", false, "y"},
      {"deep unknown member", R"({"x":)" + deep + R"(,"choices":[{"delta":{"content":"z"}}]})", false, "z"},
      {"huge integer", R"({"n":123456789012345678901234,"choices":[{"delta":{"content":"z"}}]})", false, "z"},
      {"exponent", R"({"n":1e5,"choices":[{"delta":{"content":"z"}}]})", false, "z"},
      {"number overflow", R"({"n":1e999,"choices":[{"delta":{"content":"z"}}]})", false},
      {"leading zero", R"({"n":01,"choices":[{"delta":{"content":"z"}}]})", false},
      {"raw tab in a string", pre + "\"a\tb\"" + post, false},
      {"bad escape", pre + R"("a\qb")" + post, false},
      {"trailing garbage", pre + R"("x")" + post + " x", false},
      {"trailing comma", R"({"choices":[],})", false},
      {"truncated", R"({"choices":[{"delta":{"content":"x)", false},
      {"not an object", "[1,2]", false},
      {"a bare text", R"("data")", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    StreamChunk fast, slow, read;
    // Decoded first because both later comparisons are made against it.
    DecodeChunk(c.data, slow);
    // Checks the standard itself against a written answer; without this, two decoders sharing one
    // mistake would agree and pass.
    if (c.content) {
      EXPECT_EQ(slow.content, *c.content) << c.what;
    }
    bool took = ScanChunk(c.data, fast);
    // Compared in both directions: accepting a row marked false is a failure, and so is declining
    // a common shape, which would still give right results but lose the speed.
    EXPECT_EQ(took, c.fast) << c.what;
    // After a decline nothing is required of fast, so it is compared just when the scanner claims
    // to have read the event.
    if (took) {
      EXPECT_TRUE(fast == slow) << c.what << "\n fast: " << Describe(fast) << "\n slow: " << Describe(slow);
    }
    // This is the combined entry point, so its result must not reveal which path was used, even
    // for truncated or malformed events.
    ReadChunk(c.data, read);
    EXPECT_TRUE(read == slow) << c.what << "\n read: " << Describe(read) << "\n slow: " << Describe(slow);
  }
}

// A stream reader can keep one chunk for its whole stream. A finish reason, text or tool-call
// fragment left from an earlier event would then be counted again with the next one.
TEST(ChunkTest, ReusedChunkForgetsThePreviousEvent) {
  StreamChunk c;
  ReadChunk(R"({"choices":[{"finish_reason":"stop","delta":{"content":"a","tool_calls":[{"index":0,"id":"x"}]}}]})", c);
  // Confirms that the first event did fill the chunk; otherwise the final comparison would prove
  // nothing about clearing.
  ASSERT_EQ(c.fragments.size(), 1u);
  // Sets a field that the first event lacked and omits content, finish_reason and tool_calls, so
  // those have to be reset and not merely overwritten.
  ReadChunk(R"({"choices":[{"delta":{"reasoning":"r"}}]})", c);
  StreamChunk fresh;
  // The same text decoded into an untouched chunk gives the expected state, which also covers
  // fields that the test does not name.
  DecodeChunk(R"({"choices":[{"delta":{"reasoning":"r"}}]})", fresh);
  EXPECT_TRUE(c == fresh) << Describe(c);
}

}  // namespace
}  // namespace harness::llm
