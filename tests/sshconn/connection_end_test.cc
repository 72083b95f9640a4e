// Every way a session ends takes its connection away on both ends: counted on the server
// (a sshd of the test's own, so no other test's connections count) and in our open files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <string>

#include "sshconn/manager.h"
#include "ssh_env.h"
#include "testing/wait.h"

namespace quillo::sshconn {
namespace {

using namespace std::chrono_literals;
using testing::EventLog;
using testing::OpenFiles;
using testing::ServerConnections;
using testing::SpareSshd;
using testing::TempDir;

class ConnectionEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = TempDir("home");
    setenv("HOME", home_.c_str(), 1);
  }
  std::unique_ptr<SessionManager> Manager(const std::string& policy = "tofu") {
    auto m = std::make_unique<SessionManager>();
    m->ConfigureHostKeys(TempDir("data") + "/known_hosts", policy);
    return m;
  }
  // True once the server holds `want` connections on `port` and our open files are `files`.
  static bool Settles(int port, int want, int files) {
    return quillo::testing::WaitFor([&] { return ServerConnections(port) == want && OpenFiles() == files; }, 10s);
  }
  std::string home_;
};

TEST_F(ConnectionEndTest, EveryEndingRoadClosesTheConnectionOnBothEnds) {
  QUILLO_SSH_ENV(env);
  SpareSshd sshd(env);
  Spec spec = env.PasswordSpec();
  spec.port = sshd.Start("main");
  ASSERT_GT(spec.port, 0);

  // Each road as the page's calls take it; the test then drops its own reference too.
  struct Road {
    std::string name;
    std::function<void(std::unique_ptr<SessionManager>& m, Session& s)> end;
  };
  const std::vector<Road> roads = {
      {"disconnect", [](auto& m, Session& s) { ASSERT_TRUE(m->Disconnect(s.id())); }},
      // The closed or ended session stays registered for a redial; its connection must not.
      {"close", [](auto&, Session& s) { s.Close(); }},
      {"shell exit", [](auto&, Session& s) { ASSERT_TRUE(s.Write("exit\n")); }},
      {"shutdown", [](auto& m, Session&) { m->DisconnectAll(); }},
      {"manager gone", [](auto& m, Session&) { m.reset(); }},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.name);
    EventLog log;
    auto m = Manager();
    const int files = OpenFiles();
    std::shared_ptr<Session> s = OpenShell(*m, spec, log);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(ServerConnections(spec.port), 1);
    road.end(m, *s);
    s.reset();
    EXPECT_TRUE(Settles(spec.port, 0, files)) << ServerConnections(spec.port) << " connections, " << OpenFiles()
                                              << " files against " << files;
  }
}

TEST_F(ConnectionEndTest, ReconnectAndCancelledConnectLeaveOnlyTheLiveConnection) {
  QUILLO_SSH_ENV(env);
  SpareSshd sshd(env);
  Spec spec = env.PasswordSpec();
  spec.port = sshd.Start("main");
  ASSERT_GT(spec.port, 0);
  EventLog log;
  auto m = Manager();
  const int files = OpenFiles();

  std::shared_ptr<Session> s = OpenShell(*m, spec, log);
  ASSERT_NE(s, nullptr);
  const int one = OpenFiles();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s->Write("exit\n"));
    ASSERT_TRUE(quillo::testing::WaitFor([&] { return !s->Active(); }, 10s));
    auto again = m->Reconnect(s->id());
    ASSERT_TRUE(again) << "reconnect " << i << ": " << again.error().message();
    EXPECT_TRUE(Settles(spec.port, 1, one)) << "after reconnect " << i;
  }
  ASSERT_TRUE(m->Disconnect(s->id()));
  s.reset();
  EXPECT_TRUE(Settles(spec.port, 0, files));

  // A page's call that went away: Connect's context ends.
  base::Context page = base::Context::Background().WithCancel();
  auto connected = m->Connect(page, spec, 80, 24, log.Func());
  ASSERT_TRUE(connected) << connected.error().message();
  EXPECT_EQ(ServerConnections(spec.port), 1);
  page.Cancel();
  connected->reset();
  EXPECT_TRUE(Settles(spec.port, 0, files)) << ServerConnections(spec.port) << " " << OpenFiles() << " " << files;
}

TEST_F(ConnectionEndTest, FailedDialsLeaveNothingOpen) {
  QUILLO_SSH_ENV(env);
  SpareSshd sshd(env);
  Spec good = env.PasswordSpec();
  good.port = sshd.Start("main");
  ASSERT_GT(good.port, 0);

  struct Case {
    std::string name;
    std::string policy;
    std::function<void(Spec&)> change;
  };
  const std::vector<Case> cases = {
      {"wrong password", "tofu", [](Spec& s) { s.password = "not-the-password"; }},
      {"unknown host key under strict trust", "strict", [](Spec&) {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = Manager(c.policy);
    const int files = OpenFiles();
    Spec spec = good;
    c.change(spec);
    EventLog log;
    auto s = m->PrepareSession(spec, 80, 24, log.Func());
    ASSERT_TRUE(s);
    EXPECT_FALSE(m->Dial((*s)->id()));
    s->reset();
    EXPECT_TRUE(Settles(good.port, 0, files)) << ServerConnections(good.port) << " " << OpenFiles() << " " << files;
  }
}

}  // namespace
}  // namespace quillo::sshconn
