// Links that stall, crawl and come back, as the services see them: the fault proxy sits
// between the App and the test sshd, and each test checks what the user would see (events,
// call answers and their times), what the server holds (files) and what a real client of a
// forward receives.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>

#include "app/sessions/port_forward_api.h"
#include "base/files.h"
#include "base/json.h"
#include "service_fixture.h"
#include "sftpops/remote_dir.h"
#include "ssh_env.h"
#include "tcp_peers.h"
#include "testing/fault_proxy.h"

namespace quillo::app {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quillo::testing::FaultProxy;
using sshconn::testing::RawClient;
using sshconn::testing::SshEnv;
using sshconn::testing::TcpServer;
using testing::ServiceTest;

std::string Q(const std::string& s) { return base::Json(s).dump(); }

long long Ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

class LinkFaultsTest : public ServiceTest {
 protected:
  // An App whose sessions send keep-alives every `keepalive`, and a dialled session to the
  // test sshd through the proxy.
  std::string Open(const SshEnv& env, std::chrono::milliseconds keepalive = 1000ms,
                   std::chrono::milliseconds input_wait = 500ms) {
    sshconn::SessionOptions ssh;
    ssh.conn.keepalive_interval = keepalive;
    ssh.input_wait = input_wait;
    app_->Shutdown();
    desktop_.reset();
    app_.reset();
    StartApp(ssh);
    proxy_ = std::make_unique<FaultProxy>(env.host, env.port);
    EXPECT_TRUE(proxy_->ok());
    std::string spec = R"({"host":"127.0.0.1","port":)" + std::to_string(proxy_->port()) + R"(,"user":")" + env.user +
                       R"(","authMode":"password","password":")" + env.password + R"("})";
    auto info = base::JsonParse(Call("SessionsAPI", "ConnectDirect", "[" + spec + ",80,24]"));
    EXPECT_TRUE(info && info->is_object());
    return info && info->is_object() ? (*info)["id"].get<std::string>() : "";
  }
  PortForwardAPI& forwards() { return *app_->Service<PortForwardAPI>(); }
  // Types a marker command and waits for its answer in the terminal.
  bool Echoes(const std::string& id, const std::string& marker) {
    if (Call("SessionsAPI", "WriteInput", "[" + Q(id) + ",\"echo " + marker + "-$((1+1))\\n\"]") != "null") return false;
    return WaitOutput(id, marker + "-2");
  }
  // The text of the one error event of transfer `tid`, once it has ended.
  std::string TransferError(const std::string& tid, std::chrono::milliseconds limit = 20s) {
    WaitFor([&] { return EventCount("sftp:" + tid + ":error") + EventCount("sftp:" + tid + ":done") > 0; }, limit);
    auto errors = Payloads("sftp:" + tid + ":error");
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(EventCount("sftp:" + tid + ":done"), 0);
    return errors.empty() ? "" : errors[0].get<std::string>();
  }

  std::unique_ptr<FaultProxy> proxy_;
};

TEST_F(LinkFaultsTest, ForwardsOutliveFailedReconnectsAndComeBackOnTheFirstThatWorks) {
  QUILLO_SSH_ENV(env);
  const std::string id = Open(env);
  TcpServer echo(TcpServer::Kind::kEcho);
  auto fwd = forwards().AddLocalForward(id, "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(fwd) << fwd.error().message();
  const int port = std::stoi(fwd->listen.substr(fwd->listen.rfind(':') + 1));

  // The link goes down and stays down.
  proxy_->Refuse(true);
  proxy_->Reset();
  ASSERT_TRUE(WaitFor([&] { return EventCount("term:" + id + ":disconnected") == 1; }));
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(Call("SessionsAPI", "Reconnect", "[" + Q(id) + "]").substr(0, 1), "!") << attempt;
    auto kept = forwards().ListTunnels(id).value();
    ASSERT_EQ(kept.size(), 1u) << "a failed reconnect must not forget the forward";
    EXPECT_EQ(kept[0].listen, fwd->listen);
  }

  proxy_->Refuse(false);
  std::string info = Call("SessionsAPI", "Reconnect", "[" + Q(id) + "]");
  ASSERT_NE(info.substr(0, 1), "!") << info;
  auto back = forwards().ListTunnels(id).value();
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].listen, fwd->listen);
  {
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.Send("through again"));
    EXPECT_EQ(c.Read(13), "through again");
  }

  // Closing the session is what forgets them.
  ASSERT_EQ(Call("SessionsAPI", "Disconnect", "[" + Q(id) + "]"), "null");
  EXPECT_TRUE(forwards().ListTunnels(id).value().empty());
  EXPECT_FALSE(RawClient("127.0.0.1", port).connected());
}

TEST_F(LinkFaultsTest, SilentServerIsToldAtOnceInputIsBoundedAndLossStillFollows) {
  QUILLO_SSH_ENV(env);
  const auto keepalive = 1000ms;
  const auto input_wait = 500ms;
  const std::string id = Open(env, keepalive, input_wait);
  ASSERT_TRUE(Echoes(id, "before"));
  const std::string silent = "term:" + id + ":unresponsive", heard = "term:" + id + ":responsive";

  // A stall that ends: told within about two intervals (one to the keep-alive, one for its
  // answer), cleared as soon as the server is heard again, and nothing typed is lost.
  auto start = Clock::now();
  proxy_->Stall(true);
  ASSERT_TRUE(WaitFor([&] { return EventCount(silent) == 1; }, 5s));
  const auto told = Clock::now() - start;
  EXPECT_LE(told, 2 * keepalive + 500ms) << Ms(told) << " ms";
  std::cout << "[ figure ] not-answering notice after " << Ms(told) << " ms of silence (keep-alive "
            << keepalive.count() << " ms)\n";
  EXPECT_EQ(Call("SessionsAPI", "WriteInput", "[" + Q(id) + ",\"echo during-$((2+2))\\n\"]"), "null");
  proxy_->Stall(false);
  EXPECT_TRUE(WaitFor([&] { return EventCount(heard) == 1; }, 5s));
  EXPECT_TRUE(WaitOutput(id, "during-4"));
  EXPECT_EQ(EventCount("term:" + id + ":disconnected"), 0);

  // A stall that lasts: input more than the server may hold is refused within the bound,
  // saying so, and the loss is declared as before.
  proxy_->Stall(true);
  ASSERT_TRUE(WaitFor([&] { return EventCount(silent) == 2; }, 5s));
  const std::string paste(256 * 1024, 'x');
  start = Clock::now();
  std::string answer = Call("SessionsAPI", "WriteInput", "[" + Q(id) + "," + Q(paste) + "]");
  const auto blocked = Clock::now() - start;
  std::cout << "[ figure ] WriteInput of 256 KiB on a silent link answered after " << Ms(blocked) << " ms\n";
  EXPECT_LE(blocked, input_wait + 1000ms);
  EXPECT_TRUE(answer.starts_with("!the server is not taking input (")) << answer.substr(0, 200);
  ASSERT_TRUE(WaitFor([&] { return EventCount("term:" + id + ":disconnected") == 1; }, 10s));
  auto exits = Payloads("term:" + id + ":exit");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["code"], -1);
  EXPECT_NE(exits[0]["message"].get<std::string>().find("stopped answering keep-alives"), std::string::npos)
      << exits[0].dump();
}

TEST_F(LinkFaultsTest, ForwardedConnectionsCutByALostLinkAreResetWhileNormalEndsStayClean) {
  QUILLO_SSH_ENV(env);
  const std::string id = Open(env);
  TcpServer page(TcpServer::Kind::kHttp);
  TcpServer flood(TcpServer::Kind::kFlood);
  auto to_page = forwards().AddLocalForward(id, "127.0.0.1:0", "127.0.0.1:" + std::to_string(page.port()));
  auto to_flood = forwards().AddLocalForward(id, "127.0.0.1:0", "127.0.0.1:" + std::to_string(flood.port()));
  ASSERT_TRUE(to_page && to_flood);
  auto port_of = [](const TunnelView& t) { return std::stoi(t.listen.substr(t.listen.rfind(':') + 1)); };

  // A download that ends by itself: every byte, then a clean end of stream.
  {
    RawClient c("127.0.0.1", port_of(*to_page));
    ASSERT_TRUE(c.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(c.DrainToEnd(), "eof");
  }
  // A download cut by the link's loss: the client must not take it for complete.
  RawClient c("127.0.0.1", port_of(*to_flood));
  ASSERT_EQ(c.Read(64 * 1024).size(), 64u * 1024);
  proxy_->Reset();
  EXPECT_EQ(c.DrainToEnd(), "reset");
}

TEST_F(LinkFaultsTest, ListingAnswersPromptlyBesideADownloadOnAThrottledLink) {
  QUILLO_SSH_ENV(env);
  const std::string id = Open(env);
  sftpops::testing::RemoteDir remote(env.user);
  remote.File("big.bin", std::string(3 << 20, 'd'));
  const std::string local = sshconn::testing::TempDir("link-faults") + "/big.bin";
  // Open the session's files client first, as a panel would.
  ASSERT_EQ(Call("SftpAPI", "List", "[" + Q(id) + "," + Q(remote.root()) + "]").substr(0, 1), "[");

  proxy_->Throttle(100 * 1000);
  ASSERT_EQ(Call("SftpAPI", "DownloadToFile", "[" + Q(id) + "," + Q(remote.Path("big.bin")) + "," + Q(local) + ",\"t1\"]"),
            "null");
  ASSERT_TRUE(WaitFor([&] { return EventCount("sftp:t1:progress") >= 2; }, 20s));
  // A listing, a stat and a rename, each timed.
  struct Op {
    const char* method;
    std::string args;
  } ops[] = {
      {"List", "[" + Q(id) + "," + Q(remote.root()) + "]"},
      {"ReadText", "[" + Q(id) + "," + Q(remote.Path("missing.txt")) + "]"},
      {"Rename", "[" + Q(id) + "," + Q(remote.Path("missing.txt")) + "," + Q(remote.Path("other.txt")) + "]"},
  };
  for (const Op& op : ops) {
    const auto start = Clock::now();
    auto answer = std::async(std::launch::async, [&] { return Call("SftpAPI", op.method, op.args); });
    const bool quick = answer.wait_for(3s) == std::future_status::ready;
    const auto took = Clock::now() - start;
    std::cout << "[ figure ] " << op.method << " beside a download at 100 KB/s answered after " << Ms(took) << " ms\n";
    EXPECT_TRUE(quick) << op.method << " waited behind the transfer";
    answer.wait();
  }
  EXPECT_EQ(EventCount("sftp:t1:done") + EventCount("sftp:t1:error"), 0) << "the download was meant to still run";
  ASSERT_EQ(Call("SftpAPI", "CancelTransfer", "[\"t1\"]"), "null");
  EXPECT_EQ(TransferError("t1"), "transfer cancelled");
}

TEST_F(LinkFaultsTest, UploadCutByALostLinkLeavesTheTargetAsItWasWithOneMessage) {
  QUILLO_SSH_ENV(env);
  const std::string id = Open(env);
  sftpops::testing::RemoteDir remote(env.user);
  remote.File("target.bin", "the original");
  const std::string dir = sshconn::testing::TempDir("link-faults");
  const std::string local = dir + "/target.bin";
  ASSERT_TRUE(base::WriteFileAtomic(local, std::string(4 << 20, 'u'), 0644));

  proxy_->DropAfter(1 << 20);  // the link dies a megabyte into the upload
  ASSERT_EQ(Call("SftpAPI", "UploadPaths", "[" + Q(id) + "," + Q(local) + "," + Q(remote.root()) + ",\"up\"]"), "null");
  const std::string error = TransferError("up");
  EXPECT_EQ(remote.Read("target.bin"), "the original");
  // One fault reads as one cause: the terminal's end and the transfer's error say the same,
  // and no words come twice.
  ASSERT_TRUE(WaitFor([&] { return EventCount("term:" + id + ":exit") == 1; }));
  const std::string lost = Payloads("term:" + id + ":exit")[0]["message"];
  EXPECT_NE(error.find(lost), std::string::npos) << error << " | " << lost;
  EXPECT_FALSE(std::regex_search(error, std::regex(R"(\b(\w+ \w+): \1\b)"))) << error;
}

TEST_F(LinkFaultsTest, CancelledUploadKeepsWhatWasWrittenUnderItsName) {
  QUILLO_SSH_ENV(env);
  const std::string id = Open(env);
  sftpops::testing::RemoteDir remote(env.user);
  const std::string local = sshconn::testing::TempDir("link-faults") + "/part.bin";
  ASSERT_TRUE(base::WriteFileAtomic(local, std::string(2 << 20, 'p'), 0644));

  proxy_->Throttle(200 * 1000);
  ASSERT_EQ(Call("SftpAPI", "UploadPaths", "[" + Q(id) + "," + Q(local) + "," + Q(remote.root()) + ",\"c\"]"), "null");
  ASSERT_TRUE(WaitFor([&] { return EventCount("sftp:c:progress") >= 2; }, 20s));
  ASSERT_EQ(Call("SftpAPI", "CancelTransfer", "[\"c\"]"), "null");
  EXPECT_EQ(TransferError("c"), "transfer cancelled");
  proxy_->Throttle(0);
  // The rename into place goes without waiting: it lands just after the cancel's answer.
  ASSERT_TRUE(WaitFor([&] { return remote.Exists("part.bin"); }, 5s));
  const std::string kept = remote.Read("part.bin");
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), 2u << 20);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(remote.root())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"part.bin"}) << "no part file may be left beside it";
}

}  // namespace
}  // namespace quillo::app
