/*
 * Checks the notes that MemoryStore keeps per key: the size limit, the order of entries, the exact
 * text of the file and the handling of a damaged one. Add and Delete report errors, while List
 * returns a plain list, so the tests read the file as well to tell an empty store from an
 * unreadable one.
 */
#include "store/memory_store.h"

#include <gtest/gtest.h>

#include "store/errors.h"
#include "store/store_testing.h"

namespace quillo::store {
namespace {

using testing::Mode;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

class MemoryStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestEnvironment(); }
  TempDir dir_;
  std::string path_ = dir_.File("memories.json");
  MemoryStore store_{path_};
};

TEST_F(MemoryStoreTest, BudgetCountsContentBytes) {
  const std::string e_acute = "\xc3\xa9";  // two bytes, one character
  // The held text is stored first, then the note is tried on top of it. 1998 bytes plus the two of
  // the accented letter make 2000 and fit; 1999 plus two make 2001 and do not, although that is
  // only 2000 characters.
  struct Case {
    std::string held, note;
    bool accepted;
  } cases[] = {
      {std::string(1990, 'a'), std::string(10, 'b'), true},   // exactly 2000
      {std::string(1990, 'a'), std::string(11, 'b'), false},  // 2001
      {std::string(1998, 'a'), e_acute, true},
      {std::string(1999, 'a'), e_acute, false},
      {"", std::string(2000, 'c'), true},
      {"", std::string(2001, 'c'), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a key of its own, so it starts with an unused budget.
    std::string key = "host-" + std::to_string(n++);
    if (!c.held.empty()) {
      ASSERT_TRUE(store_.Add(key, c.held));
    }
    auto added = store_.Add(key, c.note);
    EXPECT_EQ(added.has_value(), c.accepted) << key;
    if (!added) {
      EXPECT_EQ(added.error().message(),
                "memory limit reached for this connection; recall and delete outdated entries first");
    }
    // A refused note must leave no entry: the second case ends with the one held entry, the last
    // case with none.
    EXPECT_EQ(store_.List(key).size(), (c.held.empty() ? 0u : 1u) + (c.accepted ? 1u : 0u)) << key;
  }
  // Other keys have budgets of their own.
  EXPECT_TRUE(store_.Add("elsewhere", std::string(2000, 'z')));
}

TEST_F(MemoryStoreTest, EntriesKeepOrderAndTheKeyOutlivesItsLastNote) {
  auto a = store_.Add("k", "first");
  auto b = store_.Add("k", "second <&>");
  auto c = store_.Add("k", "third");
  ASSERT_TRUE(a && b && c);
  // 36 is the length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(a->id.size(), 36u);
  // Taking out the middle entry shows that the ones on either side keep their order.
  ASSERT_TRUE(store_.Delete("k", b->id));
  auto list = store_.List("k");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].content, "first");
  EXPECT_EQ(list[1].content, "third");
  EXPECT_EQ(list[0].created_at, a->created_at);

  ASSERT_TRUE(store_.Delete("k", a->id));
  ASSERT_TRUE(store_.Delete("k", c->id));
  EXPECT_TRUE(store_.List("k").empty());
  EXPECT_EQ(ReadAll(path_), "{\n  \"k\": []\n}");
  EXPECT_EQ(Mode(path_), 0600u);

  // An id that is already deleted and a key that was never used give the same error.
  EXPECT_TRUE(base::Is(store_.Delete("k", a->id).error(), kNotFound));
  EXPECT_TRUE(base::Is(store_.Delete("no-such-key", a->id).error(), kNotFound));
}

TEST_F(MemoryStoreTest, FileFormIsSortedAndExact) {
  // The input differs on purpose from the form the store writes: keys out of order, no
  // indentation, null for a list and a UTC offset in place of Z.
  WriteAll(path_, R"({"zeta":[{"id":"1","content":"z \u003c","createdAt":"2024-01-02T03:04:05.5+00:00"}],)"
                  R"("alpha":null})");
  // Adding and then deleting a note makes the store rewrite the file; what stays behind is the
  // empty "beta" list.
  ASSERT_TRUE(store_.Add("beta", "b"));
  auto beta = store_.List("beta");
  ASSERT_EQ(beta.size(), 1u);
  ASSERT_TRUE(store_.Delete("beta", beta[0].id));
  EXPECT_EQ(ReadAll(path_), R"({
  "alpha": [],
  "beta": [],
  "zeta": [
    {
      "id": "1",
      "content": "z \u003c",
      "createdAt": "2024-01-02T03:04:05.5Z"
    }
  ]
})");
}

TEST_F(MemoryStoreTest, DamagedFileListsNothingAndRefusesChanges) {
  // The id is a number where a string is needed, so the JSON parses but the entry cannot be
  // decoded.
  WriteAll(path_, R"({"k": [{"id": 7}]})");
  // List has no way to report the damage and returns nothing. The changes fail instead, which
  // keeps the unreadable content from being overwritten.
  EXPECT_TRUE(store_.List("k").empty());
  EXPECT_FALSE(store_.Add("k", "note"));
  EXPECT_FALSE(store_.Delete("k", "7"));
  EXPECT_EQ(ReadAll(path_), R"({"k": [{"id": 7}]})");
}

}  // namespace
}  // namespace quillo::store
