/*
 * Tests the stores that keep a JSON list of records in one file, mostly through ConnectionStore
 * and at the end through DatabaseStore. Upsert replaces the record with the same id or appends a
 * new one, and Delete and Get report kNotFound for an unknown id. The tests compare results with
 * the text on disk, since the exact form of the file counts as much as the values. They also cover
 * damaged files, a write that fails and several threads sharing one store.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "store/connection_store.h"
#include "store/store_testing.h"

namespace quillo::store {
namespace {

using testing::Inode;
using testing::Mode;
using testing::Names;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// Two records as this program writes them: field order, omitted empties, escapes, sorted
// option keys, times in UTC with trailing zeros dropped, no final line break.
constexpr char kConnectionsFile[] = R"([
  {
    "id": "a1",
    "name": "web \u003cprod\u003e \u0026 co",
    "host": "10.0.0.1",
    "port": 22,
    "user": "root",
    "authMode": "password",
    "createdAt": "2024-05-06T07:08:09.1234Z",
    "updatedAt": "2024-05-06T07:08:10Z"
  },
  {
    "id": "b2",
    "name": "db",
    "host": "db.local",
    "port": 2222,
    "user": "ops",
    "authMode": "key",
    "group": "lab",
    "tags": [
      "x",
      "y"
    ],
    "forwardAgent": true,
    "createdAt": "2024-05-06T07:08:09.000000001Z",
    "updatedAt": "0001-01-01T00:00:00Z"
  }
])";

// The fixture holds only the path. Each test builds its own store, after SetUp has run and, in
// some tests, after the file has been filled.
class RecordListStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseTestEnvironment(); }
  TempDir dir_;
  std::string path_ = dir_.File("connections.json");
};

TEST_F(RecordListStoreTest, MissingFileIsEmptyAndFirstUpsertCreatesIt) {
  ConnectionStore store(path_);
  auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto got = store.Get("x");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), kNotFound));
  EXPECT_EQ(got.error().message(), "not found");
  EXPECT_FALSE(std::filesystem::exists(path_)) << "reads must not create the file";

  Connection c;
  c.name = "n";
  c.host = "h";
  c.port = 22;
  auto stored = store.Upsert(c);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->id.size(), 36u);
  // Index 14 is the version digit of a UUID: eight digits, a hyphen, four digits and a hyphen come
  // before it. A 4 marks a random UUID.
  EXPECT_EQ(stored->id[14], '4');
  ASSERT_TRUE(stored->created_at.has_value());
  // A new record gets one and the same time in both fields.
  EXPECT_EQ(stored->created_at, stored->updated_at);
  EXPECT_EQ(Mode(path_), 0600u);

  auto doc = base::JsonParse(ReadAll(path_));
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 1u);
  EXPECT_EQ((*doc)[0]["id"], stored->id);
  auto back = store.Get(stored->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->host, "h");
  EXPECT_EQ(back->created_at, stored->created_at);
}

TEST_F(RecordListStoreTest, RewriteKeepsTheExactFileForm) {
  WriteAll(path_, std::string(kConnectionsFile));
  ConnectionStore store(path_);
  auto list = store.List();
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "web <prod> & co");
  EXPECT_EQ((*list)[1].tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE((*list)[1].forward_agent);
  // The first moment of year 1 in the file is read as no time at all. It must come out as the same
  // text when written, or the comparison at the end of this test would fail.
  EXPECT_FALSE((*list)[1].updated_at.has_value());

  // Deleting an id not in the file writes nothing; adding and deleting a third record
  // leaves the two untouched records byte for byte as they were.
  ino_t before = Inode(path_);
  EXPECT_TRUE(base::Is(store.Delete("zz").error(), kNotFound));
  EXPECT_EQ(Inode(path_), before);
  Connection extra;
  extra.id = "c3";
  // The id is set by the caller, which is what lets the next line delete the record by a known
  // name.
  ASSERT_TRUE(store.Upsert(extra));
  ASSERT_TRUE(store.Delete("c3"));
  EXPECT_EQ(ReadAll(path_), kConnectionsFile);
}

TEST_F(RecordListStoreTest, EmptyForms) {
  // An empty file, null and an empty list all read as no records. The text of blanks is the
  // exception and is handled first in the loop.
  for (const char* text : {"", "null", "[]", "  \n"}) {
    WriteAll(path_, text);
    ConnectionStore store(path_);
    auto list = store.List();
    // Both sides would be plain pointers without the std::string, and == would then compare
    // addresses, not characters.
    if (std::string(text) == "  \n") {
      EXPECT_FALSE(list) << "white space alone is not valid JSON";
      continue;
    }
    ASSERT_TRUE(list) << "file " << text << ": " << list.error().message();
    EXPECT_TRUE(list->empty());
  }
}

TEST_F(RecordListStoreTest, UndecodableFileFailsEveryOperationAndIsKept) {
  // Each text fails for a different reason: a list cut off, an object in place of the list, a
  // record that is no object, a port given as a string, a port with a fraction, tags that are no
  // list and a time that cannot be read.
  for (const char* text : {"[", "{}", "[1]", R"([{"port":"22"}])", R"([{"port":22.5}])", R"([{"tags":"x"}])",
                           R"([{"createdAt":"yesterday"}])"}) {
    WriteAll(path_, text);
    ConnectionStore store(path_);
    EXPECT_FALSE(store.List()) << text;
    EXPECT_FALSE(store.Get("a")) << text;
    // Even a record without an id, which replaces nothing, is refused, because writing it would
    // discard the content that could not be decoded.
    EXPECT_FALSE(store.Upsert(Connection{})) << text;
    EXPECT_FALSE(store.Delete("a")) << text;
    EXPECT_EQ(ReadAll(path_), text);
  }
}

TEST_F(RecordListStoreTest, UpsertKeepsCreationTimeAndAppendsUnknownIds) {
  ConnectionStore store(path_);
  auto first = store.Upsert(Connection{.name = "one"});
  ASSERT_TRUE(first);

  // The copy carries the id of the stored record, so the next Upsert replaces that record and does
  // not append.
  Connection edit = *first;
  edit.name = "renamed";
  edit.created_at = std::chrono::system_clock::time_point{};  // the caller's value is ignored
  auto second = store.Upsert(edit);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->created_at, first->created_at);
  EXPECT_GT(*second->updated_at, *first->updated_at);

  // An id that is not in the file is accepted as it is: the record is appended under it and gets
  // no generated id.
  auto foreign = store.Upsert(Connection{.id = "chosen-id", .name = "two"});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->id, "chosen-id");

  auto list = store.List();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  // The edited record keeps its place at the front; the appended one follows.
  EXPECT_EQ((*list)[0].name, "renamed");
  EXPECT_EQ((*list)[1].id, "chosen-id");
}

TEST_F(RecordListStoreTest, DeletingTheLastRecordLeavesAnEmptyList) {
  ConnectionStore store(path_);
  auto c = store.Upsert(Connection{.name = "only"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(store.Delete(c->id));
  // The file stays and holds an empty list, so the second Delete finds a valid file without the
  // id.
  EXPECT_EQ(ReadAll(path_), "[]");
  EXPECT_TRUE(base::Is(store.Delete(c->id).error(), kNotFound));
}

TEST_F(RecordListStoreTest, ConcurrentUpsertsLoseNothing) {
  ConnectionStore store(path_);
  // Eight threads with ten records each must give 80. If two upserts could start from the same
  // list, the later write would drop the other's record and the count would fall short.
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The store is shared by reference, but t is copied because the loop goes on changing it while
    // the threads run.
    threads.emplace_back([&store, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(store.Upsert(Connection{.name = std::to_string(t) + "-" + std::to_string(i)}));
      }
    });
  }
  // Every thread must end before the list is counted, and a std::thread destroyed while still
  // joinable would terminate the program.
  for (auto& th : threads) th.join();
  auto list = store.List();
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(RecordListStoreTest, FailedWriteLeavesTheOldFileWhole) {
  ConnectionStore store(path_);
  ASSERT_TRUE(store.Upsert(Connection{.id = "keep", .name = "kept"}));
  const std::string before = ReadAll(path_);
  {
    // The name alone needs 4096 bytes, far more than the ten that the limit leaves above the
    // present size.
    testing::FileSizeLimit limit(before.size() + 10);
    Connection big{.name = std::string(4096, 'n')};
    EXPECT_FALSE(store.Upsert(big));
  }
  EXPECT_EQ(ReadAll(path_), before);
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"connections.json"}) << "no temporary left behind";
}

TEST_F(RecordListStoreTest, DatabaseRecordsWriteOnlyWhatIsSet) {
  // This store gets a file of its own in the same folder; path_ is not used here.
  DatabaseStore store(dir_.File("databases.json"));
  // Host, port, user and options stay unset, and the check of keys_a below expects no trace of
  // them in the file.
  DatabaseConnection sqlite{.name = "local", .kind = "sqlite", .database = "/tmp/a.db"};
  DatabaseConnection pg{.name = "pg",
                        .kind = "postgres",
                        .host = "127.0.0.1",
                        .port = 5432,
                        .user = "u",
                        .database = "app",
                        .options = {{"sslmode", "disable"}, {"queryTimeoutSecs", "5"}}};
  auto a = store.Upsert(sqlite);
  auto b = store.Upsert(pg);
  ASSERT_TRUE(a && b);

  auto doc = base::JsonParse(ReadAll(dir_.File("databases.json")));
  ASSERT_TRUE(doc);
  // The expected keys are not in alphabetical order, so this also relies on the parsed document
  // keeping the order of the file.
  std::vector<std::string> keys_a, keys_b, option_keys;
  for (auto it = (*doc)[0].begin(); it != (*doc)[0].end(); ++it) keys_a.push_back(it.key());
  for (auto it = (*doc)[1].begin(); it != (*doc)[1].end(); ++it) keys_b.push_back(it.key());
  for (auto it = (*doc)[1]["options"].begin(); it != (*doc)[1]["options"].end(); ++it) option_keys.push_back(it.key());
  EXPECT_EQ(keys_a, (std::vector<std::string>{"id", "name", "kind", "database", "createdAt", "updatedAt"}));
  EXPECT_EQ(keys_b, (std::vector<std::string>{"id", "name", "kind", "host", "port", "user", "database", "options",
                                              "createdAt", "updatedAt"}));
  // The options were given with sslmode first, but the file lists them sorted, so queryTimeoutSecs
  // leads.
  EXPECT_EQ(option_keys, (std::vector<std::string>{"queryTimeoutSecs", "sslmode"}));

  auto back = store.Get(b->id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->options.at("sslmode"), "disable");
  EXPECT_EQ(back->port, 5432);
}

}  // namespace
}  // namespace quillo::store
