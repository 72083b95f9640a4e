// The transfers against the test sshd: single files both ways, trees both ways, the
// progress rule with a clock of the test's own, cancellation inside a big file and in the
// second file of a tree, and several transfers at once on one client.
#include "sftpops/transfer.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/ids.h"
#include "sshconn/connected_fixture.h"
#include "remote_dir.h"

namespace quillo::sftpops {
namespace {

using sshconn::testing::ConnectedTest;
using testing::RemoteDir;

// What one transfer reported.
class Recorder {
 public:
  // The hooks capture this, so the recorder must outlive the transfer that uses them. The clock is
  // handed on as given, and stays empty when the test names none.
  Hooks hooks(NowFunc now = {}) {
    Hooks h;
    h.Progress = [this](const std::string&, std::int64_t done, std::int64_t total) {
      std::lock_guard lock(mu_);
      progress.emplace_back(done, total);
      // Runs inside the report with mu_ held, so a test can act in the middle of a transfer, but
      // its callback must not set off another hook of the same recorder: that would lock mu_
      // twice.
      if (on_progress) on_progress(done);
    };
    h.Done = [this](const std::string&, std::int64_t bytes) {
      std::lock_guard lock(mu_);
      // Successes and errors share one list, so comparing it with a single entry also proves that
      // the transfer ended just once.
      ends.push_back("done " + std::to_string(bytes));
    };
    h.Error = [this](const std::string&, const base::Error& err) {
      std::lock_guard lock(mu_);
      ends.push_back("error " + err.message());
    };
    h.Skipped = [this](const std::string&, const std::string& path, const std::string& why) {
      std::lock_guard lock(mu_);
      skipped.push_back(path + ": " + why);
    };
    h.Now = std::move(now);
    return h;
  }
  // Equal neighbours pass, and so does a list with fewer than two reports; tests that need reports
  // check for them separately.
  bool Monotone() const {
    for (std::size_t i = 1; i < progress.size(); ++i) {
      if (progress[i].first < progress[i - 1].first) return false;
    }
    return true;
  }

  // Guards the lists while hooks run. Tests read them without it, once the transfer call has
  // returned.
  std::mutex mu_;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  std::vector<std::string> ends;
  std::vector<std::string> skipped;
  std::function<void(std::int64_t)> on_progress;
};

// A xorshift generator with a fixed seed, so a failure repeats exactly. The seed must not be zero,
// because zero would stay zero for ever. A shorter pattern is the beginning of a longer one, so
// two patterns differ in their length alone.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Pairs a remote scratch folder with a local one, and gives each test one client and one
// cancellable context. As in the operations' fixture, the members are usable only after Open has
// succeeded.
class TransferTest : public ConnectedTest {
 protected:
  void Open(const sshconn::testing::SshEnv& env) {
    ASSERT_NO_FATAL_FAILURE(Connect(env));
    auto c = session_->SFTP();
    ASSERT_TRUE(c) << c.error().message();
    client_ = *c;
    remote_ = std::make_unique<RemoteDir>(env.user);
    local_ = sshconn::testing::TempDir("sftp-local");
  }
  // local_ is still empty if Open failed before making it, so there may be nothing to remove. The
  // error code keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    client_.reset();
    remote_.reset();
    std::error_code ec;
    if (!local_.empty()) std::filesystem::remove_all(local_, ec);
    ConnectedTest::TearDown();
  }
  std::string Local(const std::string& rel) const { return local_ + "/" + rel; }
  // The marker tells an absent file from an empty one.
  std::string ReadLocal(const std::string& rel) const {
    auto t = base::ReadFile(Local(rel));
    return t ? *t : "<missing>";
  }

  // The test framework builds a new fixture object for each test, so a context cancelled in one
  // test does not reach the next.
  base::Context ctx_ = base::Context::Background().WithCancel();
  std::shared_ptr<sshconn::SftpClient> client_;
  std::unique_ptr<RemoteDir> remote_;
  std::string local_;
};

TEST_F(TransferTest, FilesGoDownAndUpWhole) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  // 20 full buffers of 256 KiB and 777 bytes more, so the end of the file does not fall on a
  // buffer's edge.
  const std::string data = Pattern(5 * 1024 * 1024 + 777);
  remote_->File("big", data);
  Recorder down;
  DownloadFile(ctx_, *client_, remote_->Path("big"), Local("big"), "t1", down.hooks());
  EXPECT_EQ(down.ends, std::vector<std::string>{"done " + std::to_string(data.size())});
  EXPECT_TRUE(ReadLocal("big") == data);
  ASSERT_FALSE(down.progress.empty());
  const auto whole = static_cast<std::int64_t>(data.size());
  // The last report must have done equal to total, so a progress display ends full.
  EXPECT_EQ(down.progress.back(), std::make_pair(whole, whole));
  EXPECT_TRUE(down.Monotone());

  Recorder up;
  // Sends the copy that just came down, and compares the result with the original data.
  UploadFile(ctx_, *client_, Local("big"), remote_->Path("copy"), "t2", up.hooks());
  EXPECT_EQ(up.ends, std::vector<std::string>{"done " + std::to_string(data.size())});
  EXPECT_TRUE(remote_->Read("copy") == data);

  remote_->File("empty", "");
  Recorder empty;
  DownloadFile(ctx_, *client_, remote_->Path("empty"), Local("empty"), "t3", empty.hooks());
  EXPECT_EQ(empty.ends, std::vector<std::string>{"done 0"});
  // No bytes arrive, so there is nothing to report, but the transfer still has to end with Done.
  EXPECT_TRUE(empty.progress.empty());
  EXPECT_EQ(ReadLocal("empty"), "");

  Recorder missing;
  UploadFile(ctx_, *client_, Local("nope"), remote_->Path("x"), "t4", missing.hooks());
  ASSERT_EQ(missing.ends.size(), 1u);
  // rfind from position 0 tests for a prefix. "error " comes from the recorder and "stat " from
  // the transfer; the rest of the message is left open.
  EXPECT_EQ(missing.ends[0].rfind("error stat ", 0), 0u) << missing.ends[0];
}

TEST_F(TransferTest, ProgressReportsFirstReadThenEveryTenthOfASecondAndAtTheEnd) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  const std::string data = Pattern(3 * 1024 * 1024);
  remote_->File("f", data);
  // A clock that never moves: only the first read and the one reaching the total report.
  Recorder still;
  // The time since the last report stays 0, so the interval alone can never call for another one.
  auto frozen = [] { return Clock::time_point(std::chrono::seconds(1)); };
  DownloadFile(ctx_, *client_, remote_->Path("f"), Local("f"), "t", still.hooks(frozen));
  ASSERT_EQ(still.progress.size(), 2u);
  EXPECT_GT(still.progress[0].first, 0);
  // Strictly between nothing and the whole, so the first report came from an early read and not
  // from the end.
  EXPECT_LT(still.progress[0].first, static_cast<std::int64_t>(data.size()));
  EXPECT_EQ(still.progress[1].first, static_cast<std::int64_t>(data.size()));

  // A clock 101 ms further at every look: every read reports.
  Recorder moving;
  // Shared, because the clock is handed over by value: a copy of it goes on counting where the
  // test can see it.
  auto ticks = std::make_shared<std::atomic<int>>(0);
  auto fast = [ticks] { return Clock::time_point(std::chrono::milliseconds(101) * (++*ticks)); };
  DownloadFile(ctx_, *client_, remote_->Path("f"), Local("f"), "t", moving.hooks(fast));
  // The looks at 101, 202, 303 ms and so on lie more than a tenth of a second apart. Equal counts
  // mean that no look at the clock went without a report.
  EXPECT_EQ(static_cast<int>(moving.progress.size()), ticks->load());
  // 3 MiB / 256 KiB = 12. Reads may come back shorter, which only raises the count.
  EXPECT_GE(moving.progress.size(), 12u);  // 3 MiB through a 256 KiB buffer
  EXPECT_TRUE(moving.Monotone());
}

TEST_F(TransferTest, CancelInsideABigFileEndsWithOneError) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  remote_->File("huge", Pattern(64 * 1024 * 1024));
  Recorder r;
  // Cancels from within the first report, while most of the 64 MiB is still to come, so the test
  // does not depend on timing.
  r.on_progress = [&](std::int64_t) { ctx_.Cancel(); };
  DownloadFile(ctx_, *client_, remote_->Path("huge"), Local("huge"), "t", r.hooks());
  EXPECT_EQ(r.ends, std::vector<std::string>{"error transfer cancelled"});
  // file_size throws if the file is absent, so this also shows that a cancelled download leaves
  // its partial file in place, unlike a failed one.
  EXPECT_LT(std::filesystem::file_size(Local("huge")), 64u * 1024 * 1024);
  // The client goes on serving after the abandoned reads.
  auto again = client_->Stat(remote_->Path("huge"));
  EXPECT_TRUE(again) << again.error().message();
}

TEST_F(TransferTest, TreesGoDownAndUp) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  remote_->Dir("site/sub");
  remote_->Dir("site/empty");
  remote_->File("site/a", std::string(10, 'a'));
  remote_->File("site/sub/b", std::string(20, 'b'));
  remote_->Link("site", "site-link");

  Recorder down;
  // The target is the parent folder: the tree arrives in it under its own name, as site.
  DownloadTree(ctx_, *client_, remote_->Path("site"), local_, "t", down.hooks());
  EXPECT_EQ(down.ends, std::vector<std::string>{"done 30"});
  EXPECT_EQ(ReadLocal("site/a"), std::string(10, 'a'));
  EXPECT_EQ(ReadLocal("site/sub/b"), std::string(20, 'b'));
  EXPECT_FALSE(std::filesystem::exists(Local("site/empty")));  // empty folders are not made
  EXPECT_TRUE(down.Monotone());
  // Progress counts over the whole tree, 10 + 20 bytes, and does not start again with the second
  // file.
  EXPECT_EQ(down.progress.back(), std::make_pair(std::int64_t{30}, std::int64_t{30}));

  Recorder via_link;
  // The copy takes the link's name, not its target's, and the slash at the end must not leave that
  // name empty.
  DownloadTree(ctx_, *client_, remote_->Path("site-link") + "/", local_, "t", via_link.hooks());
  EXPECT_EQ(via_link.ends, std::vector<std::string>{"done 30"});
  EXPECT_EQ(ReadLocal("site-link/sub/b"), std::string(20, 'b'));

  remote_->Dir("hollow/inner");
  Recorder hollow;
  DownloadTree(ctx_, *client_, remote_->Path("hollow"), local_, "t", hollow.hooks());
  // A tree without files is a success with 0 bytes, and not even its top folder is made.
  EXPECT_EQ(hollow.ends, std::vector<std::string>{"done 0"});
  EXPECT_FALSE(std::filesystem::exists(Local("hollow")));

  remote_->Dir("www");
  Recorder up;
  // Sends up the tree that the first download brought, again with a slash at the end, and it lands
  // in www under the name site.
  UploadTree(ctx_, *client_, Local("site") + "/", remote_->Path("www"), "t", up.hooks());
  EXPECT_EQ(up.ends, std::vector<std::string>{"done 30"});
  EXPECT_EQ(remote_->Read("www/site/sub/b"), std::string(20, 'b'));
}

// Opening a fifo blocks until a writer comes, so trees leave fifos out both ways. Should a
// transfer block anyway, the fifo is opened for writing after a while to set it free.
TEST_F(TransferTest, TreesLeaveOutFifos) {
  using namespace std::chrono_literals;
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  // Runs the transfer on the test's own thread, with a helper thread beside it that steps in only
  // if the transfer is still running after ten seconds.
  auto transfer_beside = [](const std::string& fifo, const std::function<void()>& transfer) {
    std::promise<void> finished;
    std::thread release([&, done = finished.get_future()] {
      if (done.wait_for(10s) == std::future_status::ready) return;
      // Without O_NONBLOCK this open would itself wait for a reader. With it, the call fails at
      // once when nobody reads; when someone does, the open and close let the reader go on to an
      // end of file.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    });
    transfer();
    // Wakes the helper at once. It has to come before the join, which would otherwise wait out the
    // ten seconds.
    finished.set_value();
    release.join();
  };
  remote_->Dir("pipes");
  remote_->File("pipes/a", std::string(10, 'a'));
  remote_->Fifo("pipes/p");
  Recorder down;
  transfer_beside(remote_->Path("pipes/p"),
                  [&] { DownloadTree(ctx_, *client_, remote_->Path("pipes"), local_, "t", down.hooks()); });
  // Only a's 10 bytes count, and the fifo does not turn the result into an error.
  EXPECT_EQ(down.ends, std::vector<std::string>{"done 10"});
  EXPECT_EQ(ReadLocal("pipes/a"), std::string(10, 'a'));
  EXPECT_FALSE(std::filesystem::exists(Local("pipes/p")));

  // Made in the folder that the download above created. p never arrived there, so the upload meets
  // a and q.
  ASSERT_EQ(::mkfifo(Local("pipes/q").c_str(), 0644), 0);
  remote_->Dir("up");
  Recorder up;
  transfer_beside(Local("pipes/q"), [&] { UploadTree(ctx_, *client_, Local("pipes"), remote_->Path("up"), "t", up.hooks()); });
  EXPECT_EQ(up.ends, std::vector<std::string>{"done 10"});
  EXPECT_EQ(remote_->Read("up/pipes/a"), std::string(10, 'a'));
  EXPECT_FALSE(remote_->Exists("up/pipes/q"));
}

TEST_F(TransferTest, CancelInTheSecondFileOfATreeKeepsTheFirst) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  remote_->Dir("t");
  // Which name gets the small content depends on the listing, so both are made empty first and
  // filled once the order is known.
  remote_->File("t/p", "");
  remote_->File("t/q", "");
  // The tree goes in the server's listing order: the small file is whichever comes first.
  auto order = client_->ReadDir(remote_->Path("t"));
  // A count of 2 also confirms that "." and ".." are not among the entries.
  ASSERT_TRUE(order && order->size() == 2u);
  const std::string first = (*order)[0].name, second = (*order)[1].name;
  remote_->File("t/" + first, "first");
  remote_->File("t/" + second, Pattern(48 * 1024 * 1024));
  Recorder r;
  r.on_progress = [&](std::int64_t done) {
    // "first" is 5 bytes and progress adds up over the tree, so a report above 5 can only come
    // from the second file.
    if (done > 5) ctx_.Cancel();  // inside the second file
  };
  DownloadTree(ctx_, *client_, remote_->Path("t"), local_, "x", r.hooks());
  EXPECT_EQ(r.ends, std::vector<std::string>{"error transfer cancelled"});
  // Cancelling does not undo files that were already complete.
  EXPECT_EQ(ReadLocal("t/" + first), "first");
  EXPECT_LT(std::filesystem::file_size(Local("t/" + second)), 48u * 1024 * 1024);
}

TEST_F(TransferTest, SeveralTransfersAtOnceOnOneClient) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  std::vector<std::string> data;
  for (int i = 0; i < 6; ++i) {
    // From 716800 to 4300805 bytes. The sizes differ, so the byte count in a Done report tells
    // which file it belongs to.
    data.push_back(Pattern(static_cast<std::size_t>(1 + i) * 700 * 1024 + static_cast<std::size_t>(i)));
    remote_->File("f" + std::to_string(i), data.back());
  }
  std::vector<std::future<std::vector<std::string>>> runs;
  for (int i = 0; i < 6; ++i) {
    // The threads share the client and the context, while each has its own recorder. i is copied
    // because the loop goes on changing it.
    runs.push_back(std::async(std::launch::async, [&, i] {
      Recorder r;
      std::string name = "f" + std::to_string(i);
      DownloadFile(ctx_, *client_, remote_->Path(name), Local(name), name, r.hooks());
      // DownloadFile returns only when it has finished, so the upload finds its source whole.
      UploadFile(ctx_, *client_, Local(name), remote_->Path(name + ".up"), name, r.hooks());
      return r.ends;
    }));
  }
  for (int i = 0; i < 6; ++i) {
    std::string n = std::to_string(data[static_cast<std::size_t>(i)].size());
    // Two equal entries: the download and the upload of the same file, with no error between them.
    EXPECT_EQ(runs[static_cast<std::size_t>(i)].get(), (std::vector<std::string>{"done " + n, "done " + n}));
    EXPECT_TRUE(remote_->Read("f" + std::to_string(i) + ".up") == data[static_cast<std::size_t>(i)]) << i;
  }
}

// A deploy folder with "current -> releases/v1" copies both ways as the folders it points
// to; a link back up the tree and a broken link are skipped and reported, and nothing is
// left in their place.
TEST_F(TransferTest, TreesCopyLinksToFoldersAndSkipLoopsAndBrokenLinks) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  remote_->Dir("site/releases/v1");
  remote_->File("site/index", "index");
  remote_->File("site/releases/v1/app", "app");
  remote_->File("site/zz", "zz");
  remote_->Link("releases/v1", "site/current");
  // From v1 this leads back to site, so a copy that followed it would go round without end.
  remote_->Link("../..", "site/releases/v1/up");
  remote_->Link("nowhere", "site/broken");
  remote_->Link("index", "site/alias");

  // A note reads "path: why", so the part before the first ": " is the path. Sorting makes the
  // result independent of the listing order.
  auto skipped_paths = [](const Recorder& r) {
    std::vector<std::string> names;
    for (const std::string& note : r.skipped) names.push_back(note.substr(0, note.find(": ")));
    std::ranges::sort(names);
    return names;
  };
  Recorder down;
  DownloadTree(ctx_, *client_, remote_->Path("site"), local_, "t", down.hooks());
  // index, alias, zz, releases/v1/app and current/app.
  EXPECT_EQ(down.ends, std::vector<std::string>{"done 18"});
  EXPECT_EQ(ReadLocal("site/current/app"), "app");
  EXPECT_EQ(ReadLocal("site/releases/v1/app"), "app");
  EXPECT_EQ(ReadLocal("site/alias"), "index");
  EXPECT_EQ(ReadLocal("site/zz"), "zz");
  EXPECT_FALSE(std::filesystem::exists(Local("site/broken")));
  EXPECT_FALSE(std::filesystem::exists(Local("site/releases/v1/up")));
  EXPECT_FALSE(std::filesystem::exists(Local("site/current/up")));
  const std::string site = remote_->Path("site");
  // The link up is noted twice, because v1 is copied both under its own name and through current.
  // Meeting a folder a second time is no loop; meeting one that is still being copied is.
  EXPECT_EQ(skipped_paths(down), (std::vector<std::string>{site + "/broken", site + "/current/up", site + "/releases/v1/up"}));

  // The same tree on this machine goes up the same way.
  std::filesystem::create_directories(Local("deploy/releases/v1"));
  ASSERT_TRUE(base::WriteFileAtomic(Local("deploy/releases/v1/app"), "app", 0644));
  ASSERT_TRUE(base::WriteFileAtomic(Local("deploy/zz"), "zz", 0644));
  std::filesystem::create_symlink("releases/v1", Local("deploy/current"));
  std::filesystem::create_symlink("../..", Local("deploy/releases/v1/up"));
  std::filesystem::create_symlink("nowhere", Local("deploy/broken"));
  remote_->Dir("www");
  Recorder up;
  UploadTree(ctx_, *client_, Local("deploy"), remote_->Path("www"), "t", up.hooks());
  // app twice and zz once: 3 + 3 + 2 = 8.
  EXPECT_EQ(up.ends, std::vector<std::string>{"done 8"});
  EXPECT_EQ(remote_->Read("www/deploy/current/app"), "app");
  EXPECT_EQ(remote_->Read("www/deploy/releases/v1/app"), "app");
  EXPECT_EQ(remote_->Read("www/deploy/zz"), "zz");
  EXPECT_FALSE(remote_->Exists("www/deploy/broken"));
  EXPECT_FALSE(remote_->Exists("www/deploy/current/up"));
  const std::string deploy = Local("deploy");
  // Notes name the source, so for an upload these are local paths.
  EXPECT_EQ(skipped_paths(up),
            (std::vector<std::string>{deploy + "/broken", deploy + "/current/up", deploy + "/releases/v1/up"}));
}

// A copy that fails after its target was made takes the target away again: a folder read
// as a file fails at its first read, both ways.
TEST_F(TransferTest, AFailedCopyLeavesNoFileBehind) {
  QUILLO_SSH_ENV(env);
  ASSERT_NO_FATAL_FAILURE(Open(env));
  remote_->Dir("folder");
  std::filesystem::create_directories(Local("folder"));
  Recorder down;
  DownloadFile(ctx_, *client_, remote_->Path("folder"), Local("got"), "t", down.hooks());
  ASSERT_EQ(down.ends.size(), 1u);
  // The prefix places the failure at the read. A refusal at an earlier step would make the check
  // for a leftover file prove nothing.
  EXPECT_EQ(down.ends[0].rfind("error read ", 0), 0u) << down.ends[0];
  EXPECT_FALSE(std::filesystem::exists(Local("got")));

  Recorder up;
  UploadFile(ctx_, *client_, Local("folder"), remote_->Path("sent"), "t", up.hooks());
  ASSERT_EQ(up.ends.size(), 1u);
  EXPECT_EQ(up.ends[0].rfind("error read ", 0), 0u) << up.ends[0];
  // The half-made file is on the server this time, so taking it away needs a client that still
  // works after the failure.
  EXPECT_FALSE(remote_->Exists("sent"));
}

}  // namespace
}  // namespace quillo::sftpops
