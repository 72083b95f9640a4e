// The session registry against the real test sshd.
#include "sshconn/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "sshconn/errors.h"
#include "ssh_env.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::ReadFileOrDie;
using testing::Shell;
using testing::TempDir;

// Gives each test its own HOME, known_hosts path and manager. HOME is set before the manager is
// built, so whatever the manager reads from it comes from the temporary directory. The policy is
// "tofu", under which a first connection to the test server is accepted and its key recorded.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempDir("home");
    setenv("HOME", home_.c_str(), 1);
    path_ = TempDir("data") + "/known_hosts";
    m_ = std::make_unique<SessionManager>();
    m_->ConfigureHostKeys(path_, "tofu");
  }
  // Destroys the manager while log_ is still alive, because sessions ending here may still report
  // events to it.
  void TearDown() override { m_.reset(); }
  // Declared first, so it outlives the manager and its sessions' events.
  EventLog log_;
  std::string home_, path_;
  std::unique_ptr<SessionManager> m_;
};

// Port 1 on loopback normally has no listener, so a dial is refused quickly. Tests that only
// register sessions don't dial it at all.
Spec Unreachable() {
  Spec s;
  s.host = "127.0.0.1";
  s.port = 1;
  s.user = "u";
  return s;
}

TEST_F(ManagerTest, AtMostSixteenSessions) {
  // PrepareSession registers a session without dialling, so the limit can be reached with no
  // server running.
  for (int i = 0; i < kMaxSessions; ++i) ASSERT_TRUE(m_->PrepareSession(Unreachable(), 80, 24, nullptr));
  base::Result<std::shared_ptr<Session>> extra = m_->PrepareSession(Unreachable(), 80, 24, nullptr);
  ASSERT_FALSE(extra);
  EXPECT_TRUE(base::Is(extra.error(), kTooManySessions));
  EXPECT_EQ(extra.error().message(), "too many open sessions");
  std::vector<Info> infos = m_->List();
  ASSERT_EQ(infos.size(), 16u);
  EXPECT_EQ(infos[0].host, "127.0.0.1");
  EXPECT_EQ(infos[0].user, "u");
  EXPECT_EQ(infos[0].cols, 80);
  EXPECT_EQ(infos[0].rows, 24);
  // Sessions that were only prepared count here, although Active() on such a session is false, as
  // the next test shows.
  EXPECT_TRUE(m_->HasActive());

  // Concurrent registrations never pass the limit.
  SessionManager fresh;
  // Seventeen threads compete for sixteen places, so exactly one must fail whatever the order. A
  // registry that checked the limit and inserted in separate steps could let all seventeen in.
  std::atomic<int> ok{0}, full{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 17; ++i) {
    ts.emplace_back([&] {
      if (fresh.PrepareSession(Unreachable(), 80, 24, nullptr)) {
        ++ok;
      } else {
        ++full;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(full.load(), 1);
  EXPECT_EQ(fresh.List().size(), 16u);
}

TEST_F(ManagerTest, UnknownIdsAndUnconnectedSessions) {
  const std::string nobody = "00000000-0000-4000-8000-000000000000";
  std::vector<base::Status> results = {m_->Dial(nobody), m_->WriteInput(nobody, "x"), m_->Resize(nobody, 80, 24),
                                       m_->Disconnect(nobody)};
  base::Result<std::shared_ptr<Session>> re = m_->Reconnect(nobody);
  // Reconnect returns a Result with a session, so its error is turned into a Status to let one
  // loop check all five calls.
  results.push_back(re ? base::Ok() : base::Status(std::unexpected(re.error())));
  for (const auto& st : results) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "session not found");
  }
  EXPECT_EQ(m_->Get(nobody), nullptr);
  EXPECT_TRUE(log_.Events().empty());

  auto s = m_->PrepareSession(Unreachable(), 80, 24, log_.Func());
  ASSERT_TRUE(s);
  // A known but undialled session gives a different error from an unknown id, so callers can tell
  // the two apart.
  base::Status w = m_->WriteInput((*s)->id(), "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "session is not connected");
  EXPECT_TRUE(m_->Resize((*s)->id(), 100, 30)) << "before the first dial only the size is kept";
  EXPECT_FALSE((*s)->Active());
}

TEST_F(ManagerTest, FailedDialRemovesTheSession) {
  QUILLO_SSH_ENV(env);
  Spec wrong = env.PasswordSpec();
  wrong.password = "not-the-password";
  // The wrong password fails at authentication and the unreachable port fails at connecting; both
  // must leave the registry in the same state.
  for (const Spec& spec : {wrong, Unreachable()}) {
    auto s = m_->PrepareSession(spec, 80, 24, log_.Func());
    ASSERT_TRUE(s);
    base::Status st = m_->Dial((*s)->id());
    ASSERT_FALSE(st);
    // The test still holds the session through s, so "session not found" shows that the first
    // failure removed the registry entry, not merely that the object died.
    base::Status again = m_->Dial((*s)->id());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "session not found");
  }
  EXPECT_TRUE(m_->List().empty());
  EXPECT_TRUE(log_.Events().empty()) << "a failed dial announces nothing";

  // Connect registers and dials in one call, so it must undo its own registration when the dial
  // fails.
  base::Result<std::shared_ptr<Session>> c = m_->Connect(base::Context::Background(), wrong, 80, 24, log_.Func());
  ASSERT_FALSE(c);
  EXPECT_TRUE(m_->List().empty());
}

TEST_F(ManagerTest, DialIsANoOpWhenConnectedAndReconnectsAnEndedShell) {
  QUILLO_SSH_ENV(env);
  auto s = m_->PrepareSession(env.PasswordSpec(), 80, 24, log_.Func());
  ASSERT_TRUE(s);
  const std::string id = (*s)->id();
  ASSERT_TRUE(m_->Dial(id));
  // Keeping this reference also keeps the old Conn allocated. Its address can't be reused, which
  // makes the later pointer comparison reliable proof of a new connection.
  std::shared_ptr<Conn> first = (*s)->Client();
  ASSERT_TRUE(m_->Dial(id));
  EXPECT_EQ((*s)->Client(), first);

  ASSERT_TRUE(m_->WriteInput(id, "exit\n"));
  // The shell must be seen to end before the next Dial, which would otherwise find the session
  // still connected and do nothing.
  ASSERT_TRUE(log_.WaitEvent("term:" + id + ":disconnected"));
  ASSERT_TRUE(m_->Dial(id));
  EXPECT_NE((*s)->Client(), first);
  EXPECT_TRUE((*s)->Active());
  // The terminal may echo the typed text, which contains $((2+3)) and not 5. Finding BACK-5
  // therefore proves that the new shell ran the command.
  ASSERT_TRUE(m_->WriteInput(id, "echo BACK-$((2+3))\n"));
  EXPECT_TRUE(log_.WaitOutput(id, "BACK-5"));
}

TEST_F(ManagerTest, DisconnectSendsClosedAndTheEndOnce) {
  QUILLO_SSH_ENV(env);
  auto s = m_->PrepareSession(env.PasswordSpec(), 80, 24, log_.Func());
  ASSERT_TRUE(s);
  const std::string id = (*s)->id();
  ASSERT_TRUE(m_->Dial(id));
  ASSERT_TRUE(m_->Disconnect(id));
  // The id is gone as soon as Disconnect returns, while the end of the shell is announced through
  // events that may arrive later.
  EXPECT_EQ(m_->Get(id), nullptr);
  ASSERT_TRUE(log_.WaitEvent("term:" + id + ":disconnected"));
  EXPECT_TRUE((*s)->Done().WaitFor(5s));
  // Leaves time for a wrongly repeated event to arrive, since counting at once would miss a late
  // duplicate.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log_.Count("term:" + id + ":closed"), 1);
  EXPECT_EQ(log_.Count("term:" + id + ":exit"), 1);
  EXPECT_EQ(log_.Count("term:" + id + ":disconnected"), 1);
  base::Status w = (*s)->Write("x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "session is closed");
  // A disconnected session never connects again, whoever still holds it.
  EXPECT_FALSE((*s)->Redial(m_->HostKeys()));
  EXPECT_FALSE((*s)->Active());
}

// The page holds sessions by id only: the manager's reference may be the last one.
TEST_F(ManagerTest, DisconnectOfASessionHeldByNobodyElseStillAnnouncesItsEnd) {
  QUILLO_SSH_ENV(env);
  std::string id;
  {
    // The inner scope drops the test's reference, leaving only the id as the page would have it.
    auto s = m_->PrepareSession(env.PasswordSpec(), 80, 24, log_.Func());
    ASSERT_TRUE(s);
    id = (*s)->id();
  }
  ASSERT_TRUE(m_->Dial(id));
  ASSERT_TRUE(m_->Disconnect(id));
  EXPECT_TRUE(log_.WaitEvent("term:" + id + ":disconnected"));
  // Counted with no pause after "disconnected" was seen, so the closed and exit events must have
  // been logged by then.
  EXPECT_EQ(log_.Count("term:" + id + ":closed"), 1);
  EXPECT_EQ(log_.Count("term:" + id + ":exit"), 1);
}

TEST_F(ManagerTest, DisconnectAllClosesEverySessionWithoutClosedEvents) {
  QUILLO_SSH_ENV(env);
  std::vector<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto s = m_->Connect(base::Context::Background(), env.PasswordSpec(), 80, 24, log_.Func());
    ASSERT_TRUE(s) << s.error().message();
    ids.push_back((*s)->id());
  }
  m_->DisconnectAll();
  EXPECT_TRUE(m_->List().empty());
  EXPECT_FALSE(m_->HasActive());
  for (const auto& id : ids) {
    EXPECT_TRUE(log_.WaitEvent("term:" + id + ":disconnected"));
    // Unlike Disconnect, which sends one closed event per session, DisconnectAll reports only the
    // end of the connection.
    EXPECT_EQ(log_.Count("term:" + id + ":closed"), 0);
  }
}

TEST_F(ManagerTest, ConnectClosesTheSessionWhenItsContextEnds) {
  QUILLO_SSH_ENV(env);
  base::Context ctx = base::Context::Background().WithCancel();
  auto s = m_->Connect(ctx, env.PasswordSpec(), 80, 24, log_.Func());
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_TRUE((*s)->Active());
  // The context passed to Connect governs the session's whole life, not just the dial, so
  // cancelling it after success still ends the connection.
  ctx.Cancel();
  ASSERT_TRUE(log_.WaitEvent("term:" + (*s)->id() + ":disconnected"));
  EXPECT_FALSE((*s)->Active());
  EXPECT_NE(m_->Get((*s)->id()), nullptr) << "an ended session stays registered";
}

TEST_F(ManagerTest, TestConnectReportsTheFingerprintAndFollowsTrust) {
  QUILLO_SSH_ENV(env);
  base::Result<std::string> fp = m_->TestConnect(base::Context::Background(), env.PasswordSpec());
  ASSERT_TRUE(fp) << fp.error().message();
  // ssh-keygen -lf prints the key size, the fingerprint and then the comment, separated by spaces,
  // so the second field is the value to compare.
  EXPECT_EQ(*fp, Shell("ssh-keygen -lf " + env.host_keys_dir + "/main_ed25519.pub | cut -d' ' -f2"));
  // Even a mere test connection records the key under "tofu". The host is in brackets with its
  // port, the known_hosts form for a port other than 22.
  EXPECT_NE(ReadFileOrDie(path_).find("[127.0.0.1]:" + std::to_string(env.port) + " ssh-ed25519 "), std::string::npos);
  EXPECT_TRUE(m_->List().empty()) << "a test registers nothing";

  SessionManager strict;
  // Uses a known_hosts file of its own, because path_ already holds the server's key from the test
  // above and strict mode would find the host known.
  strict.ConfigureHostKeys(TempDir("data") + "/known_hosts", "strict");
  base::Result<std::string> refused = strict.TestConnect(base::Context::Background(), env.PasswordSpec());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kUnknownHostStrict));
}

}  // namespace
}  // namespace quillo::sshconn
