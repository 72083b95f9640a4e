/*
 * Exercises a byte buffer of fixed capacity that keeps the newest bytes written and gives them
 * back through Tail. The single-threaded tests cover trimming, requests for more or less than is
 * held, and tails that would start inside a UTF-8 character. The last one runs a writer against
 * three polling readers to check that no tail shows part of a write.
 */
#include "termstream/ring_buffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quillo::termstream {
namespace {

TEST(RingBufferTest, KeepsTheNewestBytes) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::vector<std::string> writes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zero capacity stores nothing", 0, {"abc", "def"}, ""},
      {"fits", 8, {"abc", "def"}, "abcdef"},
      {"overflow across writes", 4, {"abc", "def"}, "cdef"},
      {"exactly full", 6, {"abc", "def"}, "abcdef"},
      {"one write larger than capacity", 4, {"0123456789"}, "6789"},
      {"large write after small", 4, {"ab", "0123456789"}, "6789"},
      {"empty writes", 4, {"", "ab", ""}, "ab"},
      {"wraps more than once", 5, {"abc", "def", "ghi", "jk"}, "ghijk"},
  };
  for (const auto& c : cases) {
    RingBuffer rb(c.cap);
    for (const auto& w : c.writes) rb.Write(w);
    // Asking for far more than any capacity used here returns all that is held.
    EXPECT_EQ(rb.Tail(1 << 20), c.want) << c.name;
    EXPECT_EQ(rb.Len(), c.want.size()) << c.name;
  }
}

TEST(RingBufferTest, SeventyThousandBytesIntoSixtyFourKiB) {
  std::string data(70000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
  RingBuffer rb(kTerminalRingBytes);
  // The first 4464 bytes fall out and the last 65536 stay.
  rb.Write(data);
  EXPECT_EQ(rb.Len(), 65536u);
  EXPECT_EQ(rb.Tail(65536), data.substr(70000 - 65536));
}

TEST(RingBufferTest, TailStartsOnACharacterBoundary) {
  RingBuffer rb(16);
  rb.Write("a\xC3\xA9");  // "a" then a two-byte character
  struct Case {
    long n;
    std::string want;
  };
  // The character is C3 A9, so a tail of 1 would begin at A9, a continuation byte; it is skipped
  // and nothing remains. Negative counts give an empty tail, and counts over 3 give all three
  // bytes.
  const std::vector<Case> cases = {
      {-1, ""}, {0, ""}, {1, ""}, {2, "\xC3\xA9"}, {3, "a\xC3\xA9"}, {100, "a\xC3\xA9"},
  };
  for (const auto& c : cases) EXPECT_EQ(rb.Tail(c.n), c.want) << "n=" << c.n;

  // The buffer's own oldest byte may be mid-character after trimming.
  RingBuffer cut(3);
  cut.Write("\xE2\x82\xAC" "ab");  // euro sign, then "ab": keeps AC 61 62
  // Len still counts the stray AC that Tail skips.
  EXPECT_EQ(cut.Len(), 3u);
  EXPECT_EQ(cut.Tail(3), "ab");
  // No trailing partial character is removed.
  RingBuffer end(8);
  end.Write("x\xC3");
  EXPECT_EQ(end.Tail(8), "x\xC3");
}

TEST(RingBufferTest, ReadersSeeWholeWrites) {
  // One writer appends 10-byte records "r00000000\n"; readers must only ever see a
  // tail made of whole records (capacity is a multiple of the record size).
  RingBuffer rb(1000);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string t = rb.Tail(1000);
        // A full buffer holds 100 records; an empty tail, read before the first write, passes too.
        if (t.size() % 10 != 0) ++bad;
        for (std::size_t i = 0; i + 10 <= t.size(); i += 10) {
          if (t[i] != 'r' || t[i + 9] != '\n') ++bad;
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    // Ten characters and the terminating NUL of snprintf; the view passed to Write leaves the NUL
    // out.
    char rec[11];
    std::snprintf(rec, sizeof rec, "r%08d\n", i);
    rb.Write(std::string_view(rec, 10));
  }
  // Must come before the joins, as the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(rb.Tail(10), "r00019999\n");
}

}  // namespace
}  // namespace quillo::termstream
