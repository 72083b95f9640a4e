// The remote-file operations over our SFTP client against the test sshd's internal-sftp:
// listings with every kind of link, the sort order, read limits, Touch, RemoveAll, rename,
// and several callers on one client at once.
#include "sftpops/ops.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "sshconn/connected_fixture.h"
#include "remote_dir.h"

namespace quillo::sftpops {
namespace {

using sshconn::testing::ConnectedTest;
using testing::RemoteDir;

// Checks the remote-file operations end to end: a test lays out files in a scratch folder on this
// disk, calls an operation through a live SFTP client, and then looks at the returned value or at
// the disk itself. Open has to come first in a fixture test, because client_ and dir_ are null
// until it has run. Teardown drops the client and the folder before the connection goes. Two table
// tests at the end of the helpers' part, for image types and path cleaning, work on strings alone
// and need no server.
class SftpOpsTest : public ConnectedTest {
 protected:
  // A failed ASSERT only returns from this function, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE; otherwise the test body would go on with a null client_.
  void Open(const sshconn::testing::SshEnv& env) {
    ASSERT_NO_FATAL_FAILURE(Connect(env));
    auto c = session_->SFTP();
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    dir_ = std::make_unique<RemoteDir>(env.user);
  }
  // Also runs when Open stopped halfway; resetting a null pointer does nothing. The client is
  // released while the session it came from still exists.
  void TearDown() override {
    client_.reset();
    dir_.reset();
    ConnectedTest::TearDown();
  }
  // Keeps the listing's order, so one comparison checks both the contents and the sort.
  std::vector<std::string> Names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries) out.push_back(e.name);
    return out;
  }
  // The pointer leads into the caller's vector and dies with it. Null means no such name, so check
  // before using it.
  const Entry* Find(const std::vector<Entry>& entries, const std::string& name) {
    for (const Entry& e : entries) {
      if (e.name == name) return &e;
    }
    return nullptr;
  }

  std::shared_ptr<sshconn::SftpClient> client_;
  std::unique_ptr<RemoteDir> dir_;
};

TEST_F(SftpOpsTest, ListingSortsFoldersFirstThenByBytes) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  dir_->Dir("empty");
  auto empty = ListSorted(*client_, dir_->Path("empty"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->empty());

  dir_->Dir("list");
  for (const char* n : {"b", "B", "a"}) dir_->File(std::string("list/") + n, n);
  dir_->Dir("list/z");
  auto listed = ListSorted(*client_, dir_->Path("list"));
  ASSERT_TRUE(listed) << listed.error().message();
  // z was made last and sorts last by name, yet leads as a folder. B (66) precedes a (97) in byte
  // order; ignoring case would put it after a.
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"z", "B", "a", "b"}));
  const Entry* b = Find(*listed, "b");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size, 1);
  EXPECT_FALSE(b->is_link);
  // The time differs on each run, so only its length is checked: 20 characters, whole seconds and
  // a closing Z.
  EXPECT_EQ(b->mod_time.size(), std::string("2026-12-15T07:48:18Z").size()) << b->mod_time;

  auto missing = ListSorted(*client_, dir_->Path("nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), sshconn::kSftpNotExist)) << missing.error().message();
}

TEST_F(SftpOpsTest, LinksResolveBreakOrStayAsListed) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  dir_->Dir("l");
  dir_->Dir("l/target");
  dir_->File("l/target/x", "12345");
  dir_->File("l/file", "abc");
  dir_->Dir("locked", 0755);
  dir_->File("locked/inner", "secret");
  ::chown(dir_->Path("locked").c_str(), 0, 0);
  ::chmod(dir_->Path("locked").c_str(), 0700);  // the test user cannot look inside
  // A link's target is resolved from the link's own folder, so "target" here means l/target.
  dir_->Link("target", "l/to-dir");
  dir_->Link("file", "l/to-file");
  dir_->Link("gone", "l/broken");
  // Reading the link works, since l is open to the user; following it fails for lack of
  // permission, not because the target is absent.
  dir_->Link("../locked/inner", "l/unreadable");
  dir_->Link("loop-b", "l/loop-a");
  dir_->Link("loop-a", "l/loop-b");

  auto listed = ListSorted(*client_, dir_->Path("l"));
  ASSERT_TRUE(listed) << listed.error().message();
  // to-dir sorts among the folders because its target is one. Links that lead to no known folder
  // stay with the files.
  EXPECT_EQ(Names(*listed), (std::vector<std::string>{"target", "to-dir", "broken", "file", "loop-a", "loop-b",
                                                      "to-file", "unreadable"}));
  // is_link stays true after a link is resolved. unreadable is not broken: a refused look does not
  // prove that the target is gone.
  struct Case {
    const char* name;
    bool is_dir, is_link, broken;
  } cases[] = {
      {"to-dir", true, true, false},    {"to-file", false, true, false},     {"broken", false, true, true},
      {"unreadable", false, true, false}, {"target", true, false, false},
      // OpenSSH's server answers a link loop (ELOOP) with "no such file": broken.
      {"loop-a", false, true, true},
  };
  for (const Case& c : cases) {
    const Entry* e = Find(*listed, c.name);
    ASSERT_NE(e, nullptr) << c.name;
    EXPECT_EQ(e->is_dir, c.is_dir) << c.name;
    EXPECT_EQ(e->is_link, c.is_link) << c.name;
    EXPECT_EQ(e->broken, c.broken) << c.name;
  }
  EXPECT_EQ(Find(*listed, "to-file")->size, 3);  // the target's size
  EXPECT_EQ(Find(*listed, "broken")->size, 4);    // the link's own: "gone"
}

TEST_F(SftpOpsTest, ReadTextHonoursTheLimitToTheByte) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  // 2 * 1024 * 1024, which the refusal below prints as 2 MB.
  constexpr std::int64_t kLimit = 2097152;
  std::string exact(kLimit, 'x');
  // One odd byte in a uniform text, so a block that lands at the wrong offset changes the
  // comparison.
  exact[12345] = 'y';
  dir_->File("exact", exact);
  dir_->File("over", std::string(kLimit + 1, 'x'));
  dir_->File("empty", "");
  dir_->Dir("folder");

  auto read = ReadText(*client_, dir_->Path("exact"), kLimit);
  ASSERT_TRUE(read) << read.error().message();
  // Compared inside EXPECT_TRUE so that a failure does not print two megabytes of text.
  EXPECT_TRUE(*read == exact);
  auto over = ReadText(*client_, dir_->Path("over"), kLimit);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "file too large to edit (max 2 MB)");
  EXPECT_EQ(ReadText(*client_, dir_->Path("empty"), kLimit).value_or("?"), "");
  EXPECT_EQ(ReadText(*client_, dir_->Path("folder"), kLimit).error().message(), "not a file");
  EXPECT_TRUE(base::Is(ReadText(*client_, dir_->Path("nope"), kLimit).error(), sshconn::kSftpNotExist));
  // The limit holds for the bytes read, not only for the size the server reports: /proc files
  // say 0 and hold more.
  auto proc = ReadText(*client_, "/proc/self/status", 64);
  ASSERT_FALSE(proc);
  // The message gives the limit in whole megabytes, so 64 bytes shows as 0.
  EXPECT_EQ(proc.error().message(), "file too large to edit (max 0 MB)");
  auto whole = ReadText(*client_, "/proc/self/status", kLimit);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_GT(whole->size(), 64u);
}

TEST_F(SftpOpsTest, SessionReplacesAnSftpClientWhoseChannelEnded) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  auto same = session_->SFTP();
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(same->get(), client_.get());
  client_->Close();  // closes its channel; the session's connection stays
  ASSERT_TRUE(client_->Dead());
  auto fresh = session_->SFTP();
  ASSERT_TRUE(fresh) << fresh.error().message();
  // client_ still holds the closed client, so its address cannot have been reused and the
  // comparison means something.
  EXPECT_NE(fresh->get(), client_.get());
  dir_->File("after", "still here");
  EXPECT_EQ(ReadText(**fresh, dir_->Path("after"), 100).value_or("?"), "still here");
}

TEST_F(SftpOpsTest, ImagesReadAsDataAddresses) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  // Four bytes, 89 50 4E 47, encode to iVBORw==. That is no complete image, so the type comes from
  // the name, and its upper-case ending must count.
  dir_->File("dot.PNG", "\x89PNG");
  dir_->File("notes.txt", "hi");
  auto data = ReadImageData(*client_, dir_->Path("dot.PNG"), 8 * 1048576);
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, "data:image/png;base64,iVBORw==");
  EXPECT_EQ(ReadImageData(*client_, dir_->Path("notes.txt"), 100).error().message(), "not a previewable image");
  // Four bytes against a limit of three: one byte over is enough.
  EXPECT_EQ(ReadImageData(*client_, dir_->Path("dot.PNG"), 3).error().message(),
            "image too large to preview (max 0 MB)");
}

// The ending is what follows the last dot of the last path element, in either case. A bare ".png"
// counts, a dot in a folder's name does not, and a backslash is an ordinary character. An empty
// type means no image.
TEST(ImageMimeTest, ExtensionDecidesAlone) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"photo.JPG", "image/jpeg"}, {".png", "image/png"},         {"notes.txt", ""},       {"README", ""},
      {"pics.png/readme", ""},     {"a.svg", "image/svg+xml"},    {"a\\b.avif", "image/avif"},
      {"x.ico", "image/x-icon"},   {"x.jpeg", "image/jpeg"},      {"x.webp", "image/webp"},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageMime(c.path), c.mime) << c.path;
}

// No file system is asked. In "a/../../b" the first ".." cancels a and the second has nothing left
// to cancel, so it stays; directly under the root it is dropped.
TEST(CleanSlashPathTest, CleansLexically) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/home/u/../etc", "/home/etc"}, {"/home/u//x/./y/", "/home/u/x/y"}, {"", "."},
      {"/../x", "/x"},                 {"a/../../b", "../b"},              {"/", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanSlashPath(c.in), c.out) << c.in;
}

TEST_F(SftpOpsTest, WriteTouchAndRename) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  ASSERT_TRUE(WriteText(*client_, dir_->Path("w.txt"), "hello"));
  EXPECT_EQ(dir_->Read("w.txt"), "hello");
  // Shorter than the first text on purpose: without truncation the file would hold "hillo".
  ASSERT_TRUE(WriteText(*client_, dir_->Path("w.txt"), "hi"));  // truncates
  EXPECT_EQ(dir_->Read("w.txt"), "hi");

  ASSERT_TRUE(Touch(*client_, dir_->Path("new")));
  // An absent file would read as "<missing>", so the empty text proves that the file was made.
  EXPECT_EQ(dir_->Read("new"), "");
  // Touch refuses an existing file and must leave its content alone.
  EXPECT_FALSE(Touch(*client_, dir_->Path("w.txt")));
  EXPECT_EQ(dir_->Read("w.txt"), "hi");

  dir_->File("target", "old");
  // SFTP's basic rename may refuse an existing target, so callers rely on Rename to replace it.
  ASSERT_TRUE(Rename(*client_, dir_->Path("w.txt"), dir_->Path("target")));  // onto an existing file
  EXPECT_EQ(dir_->Read("target"), "hi");
  EXPECT_FALSE(dir_->Exists("w.txt"));
  EXPECT_FALSE(Rename(*client_, dir_->Path("w.txt"), dir_->Path("again")));
}

// The protocol removes only empty folders, so the contents have to go before the folder that holds
// them.
TEST_F(SftpOpsTest, RemoveAllTakesLinksNotTheirTargets) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  dir_->Dir("other");
  dir_->File("other/keep", "k");
  dir_->Dir("tree/a/b");
  dir_->File("tree/a/b/f", "1");
  dir_->File("tree/g", "2");
  dir_->Link("../other", "tree/a/link-to-other");
  // Nothing stands behind this link, so removal must act on the link itself; following it would
  // report a missing file.
  dir_->Link("nowhere", "tree/dangling");
  base::Status removed = RemoveAll(*client_, dir_->Path("tree"));
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(dir_->Exists("tree"));
  EXPECT_EQ(dir_->Read("other/keep"), "k");
  EXPECT_TRUE(base::Is(RemoveAll(*client_, dir_->Path("tree")).error(), sshconn::kSftpNotExist));
}

TEST_F(SftpOpsTest, ManyCallersShareOneClient) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  dir_->Dir("many");
  for (int i = 0; i < 40; ++i) {
    // Sizes run from 1000 to 309841 bytes, under the 1 MiB limit below. No two files share a size,
    // so an answer handed to the wrong caller shows.
    dir_->File("many/f" + std::to_string(i), std::string(static_cast<std::size_t>(1000 + i * 7919), 'a' + i % 26));
  }
  // The futures are kept because dropping one from std::async waits for its call, which would make
  // the calls run one after another.
  std::vector<std::future<bool>> calls;
  for (int i = 0; i < 40; ++i) {
    // i is copied, since the loop moves on while the call runs; the rest is shared by reference
    // and outlives the calls because get() waits for them.
    calls.push_back(std::async(std::launch::async, [&, i] {
      auto text = ReadText(*client_, dir_->Path("many/f" + std::to_string(i)), 1 << 20);
      auto list = ListSorted(*client_, dir_->Path("many"));
      return text && text->size() == static_cast<std::size_t>(1000 + i * 7919) &&
             (*text)[0] == static_cast<char>('a' + i % 26) && list && list->size() == 40;
    }));
  }
  for (auto& c : calls) EXPECT_TRUE(c.get());
}

}  // namespace
}  // namespace quillo::sftpops
