/*
 * Plays the page's side of file dialogs. An open dialog blocks its caller while its question goes
 * out with an id; files are uploaded under that id, and Answer or CancelAll then releases the
 * caller. A save dialog returns a path at once, and its file is offered for download only after
 * Saved is called with that path. Asked collects the questions and offers, so the tests can run
 * the blocking calls on other threads and answer from their own.
 */
#include "framework/page_dialogs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "base/mutex.h"

namespace quillo::framework {
namespace {

using base::Json;

// Dialogs whose questions land in a list, answered by the test from another thread.
class Asked {
 public:
  PageDialogs dialogs{[this](std::uint64_t id, Json q) {
                        base::MutexLock lock(&mu_);
                        // The id travels inside the question, so Next can hand both over as one
                        // value.
                        q["asked_id"] = id;
                        questions_.push_back(std::move(q));
                        cv_.SignalAll();
                      },
                      [this](const PageDialogs::Download& d) {
                        base::MutexLock lock(&mu_);
                        offered_.push_back(d);
                      }};

  std::vector<PageDialogs::Download> Offered() {
    base::MutexLock lock(&mu_);
    return offered_;
  }

  // Takes the oldest question, waiting up to 5 seconds for one. If none comes the test is marked
  // as failed and null is returned, so front() is never called on an empty list.
  Json Next() {
    base::MutexLock lock(&mu_);
    EXPECT_TRUE(cv_.WaitFor(&mu_, std::chrono::seconds(5), [&] {
      // Tells the thread-safety analysis that the lock is held, which it cannot see inside a
      // lambda.
      mu_.AssertHeld();
      return !questions_.empty();
    }));
    if (questions_.empty()) return Json(nullptr);
    Json q = questions_.front();
    questions_.erase(questions_.begin());
    return q;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<Json> questions_ GUARDED_BY(mu_);
  std::vector<PageDialogs::Download> offered_ GUARDED_BY(mu_);
};

DialogOptions Titled(std::string title, std::string filename = {}) {
  DialogOptions o;
  o.title = std::move(title);
  o.filename = std::move(filename);
  return o;
}

mode_t ModeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and leaves the permissions, so the result compares directly
  // with values such as 0600.
  return st.st_mode & 0777;
}

TEST(PageDialogsTest, ChosenFilesComeBackAsPrivateCopiesUnderTheirNames) {
  Asked a;
  // OpenFiles does not return until the dialog is answered, so it runs on its own thread while the
  // test acts as the page.
  auto chosen = std::async(std::launch::async, [&] { return a.dialogs.OpenFiles(Titled("Upload")); });
  Json q = a.Next();
  EXPECT_EQ(q["kind"], "open-files");
  EXPECT_EQ(q["title"], "Upload");
  std::uint64_t id = q["asked_id"];
  std::vector<std::string> written;
  for (std::string name : {"a b.txt", "../../etc/passwd"}) {
    // Uploads must come before Answer, because a dialog that is no longer waiting gives out no
    // path.
    auto path = a.dialogs.UploadPath(id, name);
    ASSERT_TRUE(path) << path.error().message();
    std::ofstream(*path) << "bytes of " << name;
    written.push_back(*path);
  }
  a.dialogs.Answer(id, Json{{"ok", true}});
  auto got = chosen.get();
  ASSERT_TRUE(got);
  // The result lists the copies in upload order, with the very paths that UploadPath gave out.
  EXPECT_EQ(*got, written);
  EXPECT_EQ(std::filesystem::path(written[0]).filename(), "a b.txt");
  // Nothing of the sent name's folders is kept.
  EXPECT_EQ(std::filesystem::path(written[1]).filename(), "passwd");
  for (const auto& p : written) {
    EXPECT_EQ(ModeOf(p), 0600u);
    // Two levels up from the file is the folder shared by the copies; mode 0700 keeps other users
    // out of everything below it.
    EXPECT_EQ(ModeOf(std::filesystem::path(p).parent_path().parent_path()), 0700u);
  }
  std::string root = std::filesystem::path(written[0]).parent_path().parent_path();
  // Removes the whole tree, not just the files, which is why root is worked out beforehand.
  a.dialogs.RemoveFolder();
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(PageDialogsTest, CancelledOrGoneDialogsAnswerEmptyAndKeepNoFiles) {
  Asked a;
  auto open = std::async(std::launch::async, [&] { return a.dialogs.OpenFile({}); });
  std::uint64_t id = a.Next()["asked_id"];
  auto path = a.dialogs.UploadPath(id, "half.json");
  ASSERT_TRUE(path);
  a.dialogs.Answer(id, Json{{"ok", false}});
  EXPECT_EQ(*open.get(), "");
  // The upload path had been given out, but a cancelled dialog leaves nothing at it.
  EXPECT_FALSE(std::filesystem::exists(*path));
  // No upload for a dialog that is not waiting.
  EXPECT_FALSE(a.dialogs.UploadPath(id, "late.json"));
  EXPECT_FALSE(a.dialogs.UploadPath(999, "never.json"));

  auto folder = std::async(std::launch::async, [&] { return a.dialogs.OpenFolder(Titled("Pick")); });
  EXPECT_EQ(a.Next()["kind"], "open-folder");
  // Releases a dialog that nobody answered; its caller gets the same empty string as after a
  // cancel.
  a.dialogs.CancelAll();
  EXPECT_EQ(*folder.get(), "");

  auto typed = std::async(std::launch::async, [&] { return a.dialogs.OpenFolder({}); });
  // A folder is not uploaded: the page sends a path as text, and it comes back unchanged, space
  // included.
  a.dialogs.Answer(a.Next()["asked_id"], Json{{"ok", true}, {"path", "/srv/x y"}});
  EXPECT_EQ(*typed.get(), "/srv/x y");
}

TEST(PageDialogsTest, ASaveIsOfferedOnceItsWriterSaysItIsWholeAndDownloadedOnce) {
  Asked a;
  // Unlike the open dialogs this returns at once, so no second thread is needed. Only the last
  // part of the suggested name "sub/conns.json" is kept.
  auto path = a.dialogs.SaveFile(Titled("Export", "sub/conns.json"));
  ASSERT_TRUE(path);
  EXPECT_EQ(std::filesystem::path(*path).filename(), "conns.json");
  // A transfer may write the file long after the dialog: nothing is offered or served before.
  EXPECT_TRUE(a.Offered().empty());
  auto early = a.dialogs.SaveFile(Titled("Download", "big.bin"));
  ASSERT_TRUE(early);
  EXPECT_TRUE(a.Offered().empty());
  // Tries the first few ids to show that a pending save cannot be fetched before it is offered.
  for (std::uint64_t id = 1; id < 4; ++id) EXPECT_FALSE(a.dialogs.TakeDownload(id)) << id;

  a.dialogs.Saved("/somewhere/else/conns.json");  // not a save dialog's path
  a.dialogs.Saved(*path);
  a.dialogs.Saved(*path);  // once only
  std::vector<PageDialogs::Download> offered = a.Offered();
  // Three calls to Saved give one offer: the foreign path is ignored, and so is the repeat.
  ASSERT_EQ(offered.size(), 1u);
  EXPECT_EQ(offered[0].path, *path);
  EXPECT_EQ(offered[0].name, "conns.json");
  // Saved may come from any thread (a transfer's worker).
  std::async(std::launch::async, [&] { a.dialogs.Saved(*early); }).get();
  ASSERT_EQ(a.Offered().size(), 2u);
  EXPECT_EQ(a.Offered()[1].name, "big.bin");

  auto d = a.dialogs.TakeDownload(offered[0].id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->path, *path);
  // Taking a download uses up its id, so a second request for it finds nothing.
  EXPECT_FALSE(a.dialogs.TakeDownload(offered[0].id));
}

}  // namespace
}  // namespace quillo::framework
