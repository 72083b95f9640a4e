// SftpAPI through its bound methods, as the page calls them, against the test sshd: the
// listing, the path and mode helpers, file edits, transfers with their events and
// cancellation, the poll, the dialogs and the assistant's adapters.
#include "app/sftp/sftp_api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/sftp/sftp_assistant.h"
#include "base/files.h"
#include "base/json.h"
#include "service_fixture.h"
#include "sftpops/remote_dir.h"
#include "ssh_env.h"

namespace quillo::app {
namespace {

using sshconn::testing::SshEnv;
using testing::ServiceTest;

// Turns a string into a JSON string literal with its quotes and escapes, for splicing into an
// argument array or for comparing with a reply, which is JSON text too.
std::string Q(const std::string& s) { return base::Json(s).dump(); }

// The remote scratch folder and the local one exist only after Open, so a test that needs no
// server never dials one. Paths under remote_ are also read and changed directly through the local
// file system, which lets a test check what a call did without going through SFTP again.
class SftpApiTest : public ServiceTest {
 protected:
  // A dialled SSH session with a scratch folder of the test user.
  std::string Open(const SshEnv& env) {
    // The port goes in unquoted because it is a JSON number. Host, user and password are pasted in
    // without escaping, so they must hold no quotes or backslashes.
    std::string spec = R"({"host":")" + env.host + R"(","port":)" + std::to_string(env.port) + R"(,"user":")" +
                       env.user + R"(","authMode":"password","password":")" + env.password + R"("})";
    auto info = base::JsonParse(Call("SessionsAPI", "ConnectDirect", "[" + spec + ",80,24]"));
    // An ASSERT cannot be used in a function that returns a value, so a failed dial is only
    // recorded here. A reply that did not parse makes the return below give an empty id.
    EXPECT_TRUE(info && info->is_object());
    remote_ = std::make_unique<sftpops::testing::RemoteDir>(env.user);
    local_ = sshconn::testing::TempDir("sftp-api");
    return info ? (*info)["id"].get<std::string>() : "";
  }
  void TearDown() override {
    remote_.reset();
    // With an error code, remove_all reports a failure instead of throwing out of TearDown. A test
    // that never called Open has an empty local_ and removes nothing.
    std::error_code ec;
    if (!local_.empty()) std::filesystem::remove_all(local_, ec);
  }
  // The events of one transfer, once it has ended.
  std::vector<std::string> TransferEvents(const std::string& id) {
    // The outcome of the wait is not checked: if neither end event comes in time, the list below
    // lacks it and the caller's comparison fails.
    WaitFor([&] { return EventCount("sftp:" + id + ":done") + EventCount("sftp:" + id + ":error") > 0; });
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      // The opening quote and the colon after the id make the match exact, so "t1" does not also
      // collect the events of "t10". Progress events are left out because their number depends on
      // timing.
      if (e.find("\"sftp:" + id + ":") != std::string::npos && e.find(":progress\"") == std::string::npos) {
        out.push_back(e);
      }
    }
    return out;
  }

  std::unique_ptr<sftpops::testing::RemoteDir> remote_;
  std::string local_;
};

// A reply that starts with "!" is the call's error message; anything else is its result as JSON.
TEST_F(SftpApiTest, UnknownSessionsAreNotFound) {
  // Each entry holds a method name and its arguments. Chmod is given the bad mode "zz" on purpose:
  // the session error must win, so the session is looked up before the mode is parsed.
  for (const char* call : {R"(["List",["nope",""]])", R"(["Cwd",["nope"]])", R"(["Chmod",["nope","/x","zz"]])",
                           R"(["Resolve",["nope","/","x"]])", R"(["DownloadToFile",["nope","/a","/b","t"]])"}) {
    auto j = base::JsonParse(call);
    EXPECT_EQ(Call("SftpAPI", (*j)[0].get<std::string>(), (*j)[1].dump()), "!session not found") << call;
  }
  // Cancelling an id that has no transfer counts as success, so the page may cancel one that has
  // just ended.
  EXPECT_EQ(Call("SftpAPI", "CancelTransfer", R"(["not-running"])"), "null");
  EXPECT_EQ(Call("SftpAPI", "ClipboardFiles", "[]"), "null");
}

// One session is used from start to end and the steps build on each other: the text written to
// a.txt is read again by the assistant's reader, and the folder "made" is filled before it is
// removed.
TEST_F(SftpApiTest, ListsEditsAndPaths) {
  QUILLO_SSH_ENV(env);
  std::string id = Open(env);
  remote_->Dir("sub");
  remote_->File("a.txt", "alpha");
  std::string s = Q(id);

  std::string listed = Call("SftpAPI", "List", "[" + s + "," + Q(remote_->root()) + "]");
  auto rows = base::JsonParse(listed);
  ASSERT_TRUE(rows && rows->is_array()) << listed;
  // Only the two created entries are listed, without "." and "..". The folder comes first although
  // "a.txt" sorts before "sub" by name.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0]["name"], "sub");
  // Comparing the whole row as text pins the field names and their order. The time cannot be known
  // beforehand, so it is copied from the row itself; the size 5 is the length of "alpha".
  EXPECT_EQ((*rows)[1].dump(), R"({"name":"a.txt","isDir":false,"isLink":false,"broken":false,"size":5,"modTime":)" +
                                   (*rows)[1]["modTime"].dump() + "}");
  // An empty folder must answer an empty array and not null, which the page would have to treat
  // apart.
  remote_->Dir("void");
  EXPECT_EQ(Call("SftpAPI", "List", "[" + s + "," + Q(remote_->Path("void")) + "]"), "[]");
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(Call("SftpAPI", "List", "[" + s + "," + Q(remote_->Path("missing")) + "]").rfind("!opendir ", 0), 0u);
  std::string home = Call("SftpAPI", "Cwd", "[" + s + "]");
  EXPECT_EQ(home, Q("/home/" + env.user));
  EXPECT_TRUE(base::JsonParse(Call("SftpAPI", "List", "[" + s + ",\"\"]"))->is_array());

  // The name is joined to the folder and then cleaned: "/home/u/" with "../etc" becomes
  // "/home/u/../etc", so "/home/etc".
  EXPECT_EQ(Call("SftpAPI", "Resolve", "[" + s + R"(,"/home/u/","../etc"])"), Q("/home/etc"));
  // An absolute name does not replace the folder; it is joined beneath it.
  EXPECT_EQ(Call("SftpAPI", "Resolve", "[" + s + R"(,"/srv","/abs"])"), Q("/srv/abs"));

  std::string file = Q(remote_->Path("a.txt"));
  // The mode is text in octal: 0640 gives the owner read and write, the group read and others
  // nothing.
  EXPECT_EQ(Call("SftpAPI", "Chmod", "[" + s + "," + file + ",\"0640\"]"), "null");
  EXPECT_EQ(std::filesystem::status(remote_->Path("a.txt")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read);
  // Empty text, a digit beyond octal, trailing junk, a sign and a leading space. A strtol-style
  // parser would accept the last three in whole or in part, so the mode must be checked strictly.
  for (const char* bad : {"", "8", "7a", "-1", " 7"}) {
    EXPECT_EQ(Call("SftpAPI", "Chmod", "[" + s + "," + file + "," + Q(bad) + "]"), "!invalid argument") << bad;
  }
  EXPECT_EQ(Call("SftpAPI", "ReadText", "[" + s + "," + file + "]"), Q("alpha"));
  EXPECT_EQ(Call("SftpAPI", "WriteText", "[" + s + "," + file + ",\"beta\"]"), "null");
  EXPECT_EQ(remote_->Read("a.txt"), "beta");
  EXPECT_EQ(Call("SftpAPI", "ReadText", "[" + s + "," + Q(remote_->Path("sub")) + "]"), "!not a file");
  EXPECT_EQ(Call("SftpAPI", "TouchFile", "[" + s + "," + Q(remote_->Path("t")) + "]"), "null");
  // TouchFile only creates: a path that exists is an error, so it cannot empty or replace a file.
  EXPECT_NE(Call("SftpAPI", "TouchFile", "[" + s + "," + file + "]"), "null");
  EXPECT_EQ(Call("SftpAPI", "Mkdir", "[" + s + "," + Q(remote_->Path("made")) + "]"), "null");
  // The target lies in another folder, so this checks a move and also leaves "made" non-empty for
  // the removal below.
  EXPECT_EQ(Call("SftpAPI", "Rename", "[" + s + "," + Q(remote_->Path("t")) + "," + Q(remote_->Path("made/t")) + "]"),
            "null");
  // Removing a link to a folder must drop the link alone. Following it would delete "sub" and what
  // it holds.
  remote_->Link("sub", "link");
  EXPECT_EQ(Call("SftpAPI", "Remove", "[" + s + "," + Q(remote_->Path("link")) + "]"), "null");
  EXPECT_TRUE(remote_->Exists("sub"));
  // "made" still holds "t", so the removal has to go through the contents first.
  EXPECT_EQ(Call("SftpAPI", "Remove", "[" + s + "," + Q(remote_->Path("made")) + "]"), "null");
  EXPECT_FALSE(remote_->Exists("made"));

  // The assistant's reader works on the same service and session. The fallback "?" keeps a failed
  // read from passing as text.
  SftpReader reader(*app_->Service<SftpAPI>(), id);
  EXPECT_EQ(reader.ReadText(remote_->Path("a.txt")).value_or("?"), "beta");
  EXPECT_TRUE(reader.WriteText(remote_->Path("b.txt"), "by the assistant"));
  EXPECT_EQ(remote_->Read("b.txt"), "by the assistant");
}

// A transfer can fail in two ways, and both are pinned here: refused in the reply, with no events
// under its id, or accepted with "null" and then ended by an error event.
TEST_F(SftpApiTest, TransfersReportThroughEvents) {
  QUILLO_SSH_ENV(env);
  std::string id = Open(env);
  std::string s = Q(id);
  remote_->File("f.bin", std::string(300000, 'z'));

  // A missing remote source is noticed before the transfer starts, so the call itself fails and no
  // error event follows.
  EXPECT_NE(Call("SftpAPI", "DownloadToFile", "[" + s + "," + Q(remote_->Path("none")) + "," + Q(local_ + "/x") +
                                                  ",\"t0\"]"),
            "null");
  EXPECT_EQ(EventCount("sftp:t0:error"), 0);

  // This has to be an ASSERT: had the call been refused, TransferEvents would wait for an end
  // event that never comes.
  ASSERT_EQ(Call("SftpAPI", "DownloadToFile",
                 "[" + s + "," + Q(remote_->Path("f.bin")) + "," + Q(local_ + "/f.bin") + ",\"t1\"]"),
            "null");
  EXPECT_EQ(TransferEvents("t1"), std::vector<std::string>{R"(["sftp:t1:done",{"bytes":300000}])"});
  EXPECT_GE(EventCount("sftp:t1:progress"), 1);
  EXPECT_EQ(std::filesystem::file_size(local_ + "/f.bin"), 300000u);

  // Unlike a download, a single-file upload is accepted before its source is looked at, so the
  // missing local file shows up only as an event.
  ASSERT_EQ(Call("SftpAPI", "UploadFromFile", "[" + s + "," + Q(local_ + "/none") + "," + Q(remote_->Path("u")) +
                                                  ",\"t2\"]"),
            "null");
  auto failed = TransferEvents("t2");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].rfind(R"(["sftp:t2:error","stat )", 0), 0u) << failed[0];

  // The tree holds one file of 6 bytes, two folders deep. The totals of t3 and t5 are 6, so
  // folders add nothing to the count.
  std::filesystem::create_directories(local_ + "/site/css");
  (void)base::WriteFileAtomic(local_ + "/site/css/a.css", "body{}", 0644);
  remote_->Dir("www");
  // The uploaded folder keeps its own name under the target: "site" into "www" gives
  // "www/site/css/a.css". The download below does the same with "www".
  ASSERT_EQ(Call("SftpAPI", "UploadPaths", "[" + s + "," + Q(local_ + "/site") + "," + Q(remote_->Path("www")) +
                                               ",\"t3\"]"),
            "null");
  EXPECT_EQ(TransferEvents("t3"), std::vector<std::string>{R"(["sftp:t3:done",{"bytes":6}])"});
  EXPECT_EQ(remote_->Read("www/site/css/a.css"), "body{}");
  EXPECT_NE(Call("SftpAPI", "UploadPaths", "[" + s + "," + Q(local_ + "/gone") + ",\"/tmp\",\"t4\"]"), "null");

  ASSERT_EQ(Call("SftpAPI", "DownloadDir", "[" + s + "," + Q(remote_->Path("www")) + "," + Q(local_) + ",\"t5\"]"),
            "null");
  EXPECT_EQ(TransferEvents("t5"), std::vector<std::string>{R"(["sftp:t5:done",{"bytes":6}])"});
  EXPECT_EQ(base::ReadFile(local_ + "/www/site/css/a.css").value_or(""), "body{}");

  // A big file cancelled at once ends with the one error event and no done.
  remote_->File("huge", "");
  // The size, 209715200 bytes, gives the cancel below time to arrive while the copy is still
  // running.
  std::filesystem::resize_file(remote_->Path("huge"), 200u * 1024 * 1024);  // sparse: cheap to make
  ASSERT_EQ(Call("SftpAPI", "DownloadToFile",
                 "[" + s + "," + Q(remote_->Path("huge")) + "," + Q(local_ + "/huge") + ",\"t6\"]"),
            "null");
  EXPECT_EQ(Call("SftpAPI", "CancelTransfer", R"(["t6"])"), "null");
  EXPECT_EQ(TransferEvents("t6"), std::vector<std::string>{R"(["sftp:t6:error","transfer cancelled"])"});

  // The direction is matched by case, so "Download" is refused before either path matters.
  SftpTransferFeature feature(*app_->Service<SftpAPI>(), id);
  EXPECT_EQ(feature.Run("Download", "/a", "/b").error().message(), "direction must be download or upload");
  auto reply = feature.Run("download", local_ + "/via-ai", remote_->Path("f.bin"));
  ASSERT_TRUE(reply) << reply.error().message();
  // "transfer id " is 12 characters long and the id after it 36, the length of a UUID in text
  // form.
  std::string tid = reply->substr(reply->find("transfer id ") + 12, 36);
  EXPECT_EQ(*reply, "started download (" + local_ + "/via-ai <-> " + remote_->Path("f.bin") + "), transfer id " + tid +
                        "; progress via sftp:" + tid + ":*");
  // The id told to the assistant must be the very one the events carry, or its progress could not
  // be followed.
  EXPECT_EQ(TransferEvents(tid), std::vector<std::string>{"[\"sftp:" + tid + R"(:done",{"bytes":300000}])"});
}

TEST_F(SftpApiTest, DialogsAnswerEmptyWhenDismissed) {
  // Each Push queues the answer for the next dialog; an empty answer stands for a dismissed one.
  desktop_->script().Push("");
  EXPECT_EQ(Call("SftpAPI", "PickOpenFile", R"(["Choose"])"), R"("")");
  desktop_->script().Push("/tmp/chosen");
  EXPECT_EQ(Call("SftpAPI", "PickOpenDir", R"(["Folder"])"), R"("/tmp/chosen")");
  desktop_->script().Push("/tmp/a.txt");
  EXPECT_EQ(Call("SftpAPI", "PickSaveFile", R"(["Save","a.txt"])"), R"("/tmp/a.txt")");
  desktop_->script().Push("");
  // The dialog for several paths answers null when dismissed, where the single ones answer an
  // empty string.
  EXPECT_EQ(Call("SftpAPI", "PickOpenPaths", R"(["Several"])"), "null");
  EXPECT_EQ(desktop_->script().Kinds(),
            (std::vector<std::string>{"open-file", "open-folder", "save-file", "open-files"}));
  // Index 2 is the save dialog, the third one asked, and it must have received the suggested name.
  EXPECT_EQ(desktop_->script().Asked()[2].filename, "a.txt");
}

TEST_F(SftpApiTest, PollSendsChangesOfTheWatchedFolder) {
  QUILLO_SSH_ENV(env);
  std::string id = Open(env);
  remote_->File("one", "1");
  EXPECT_EQ(Call("SftpAPI", "StartPoll", "[" + Q(id) + "," + Q(remote_->root()) + "]"), "null");
  EXPECT_EQ(app_->poller().Count(), 1u);
  // The first listing (after the base interval) is silent; renames until one is seen
  // after it, so the next listing differs.
  int renames = 0;
  // Each check renames the one file to a name not used before (n1, n2 and so on). The number of
  // entries and the content stay the same, so the poll has to notice the name.
  std::string name = "one";
  ASSERT_TRUE(WaitFor(
      [&] {
        if (EventCount("sftppoll:" + id + ":changed") > 0) return true;
        std::string next = "n" + std::to_string(++renames);
        std::filesystem::rename(remote_->Path(name), remote_->Path(next));
        name = next;
        return false;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(EventCount("sftppoll:" + id + ":error"), 0);
  bool shown = false;
  // The change event must name the watched folder, so the page can tell which listing it belongs
  // to.
  for (const std::string& e : Events()) shown |= e.find("\"path\":" + Q(remote_->root())) != std::string::npos;
  EXPECT_TRUE(shown);
  EXPECT_EQ(Call("SftpAPI", "StopPoll", "[" + Q(id) + "]"), "null");
  // The count is read right after the call, so StopPoll must have dropped the watch by the time it
  // returns.
  EXPECT_EQ(app_->poller().Count(), 0u);
}

}  // namespace
}  // namespace quillo::app
