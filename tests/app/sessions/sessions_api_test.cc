// SessionsAPI and PortForwardAPI: direct and local terminals, input, resize, disconnect,
// reconnect with tunnels put back, the list, the window title and the host statistics,
// against the test sshd and real local shells.
#include "app/sessions/sessions_api.h"

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <thread>

#include "app/sessions/port_forward_api.h"
#include "app/session_info.h"
#include "app/sessions/system_stats.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "service_fixture.h"
#include "ssh_env.h"
#include "tcp_peers.h"

namespace quillo::app {
namespace {

using sshconn::testing::RawClient;
using sshconn::testing::SshEnv;
using sshconn::testing::TcpServer;
using testing::ServiceTest;

// Local shells run plain sh: a login bash reads this machine's profile, whose start-up time
// is not ours to test. Set before main, while no thread can read the environment.
const bool kPlainShell = setenv("SHELL", "/bin/sh", 1) == 0;

// The values are pasted in without JSON escaping, so the test account's fields must hold no quotes
// or backslashes. The result is a bare object; callers add the array brackets and any further
// arguments.
std::string Direct(const SshEnv& env) {
  return R"({"host":")" + env.host + R"(","port":)" + std::to_string(env.port) + R"(,"user":")" + env.user +
         R"(","authMode":"password","password":")" + env.password + R"("})";
}

// Gives an empty string for anything that is not an object with a string id. An error reply such
// as "!session not found" does not parse as JSON, so it ends here too, and callers can test for
// empty instead of parsing twice.
std::string IdOf(const std::string& json) {
  auto j = base::JsonParse(json);
  if (!j || !j->is_object() || !(*j)["id"].is_string()) return "";
  return (*j)["id"];
}

class SessionsApiTest : public ServiceTest {
 protected:
  // Typed access for tests that need the returned value or error itself; Call goes through the
  // string interface and yields JSON, or "!" and a message on failure.
  SessionsAPI& sessions() { return *app_->Service<SessionsAPI>(); }
  PortForwardAPI& forwards() { return *app_->Service<PortForwardAPI>(); }
  // A registered and dialled direct session.
  std::string OpenDialled(const SshEnv& env) {
    // OpenSessionDirect only registers the session, so Dial must follow before the terminal or a
    // tunnel can be used.
    std::string id = IdOf(Call("SessionsAPI", "OpenSessionDirect", "[" + Direct(env) + ",80,24]"));
    EXPECT_FALSE(id.empty());
    EXPECT_EQ(Call("ConnectionsAPI", "Dial", "[\"" + id + "\"]"), "null");
    return id;
  }
  // Types a marker command and waits for its answer in the terminal.
  bool Echoes(const std::string& id, const std::string& marker) {
    // The shell turns the sum into 2, so "before" comes back as "before-2". The terminal's echo of
    // the typed line still holds the unexpanded sum, so waiting for "-2" proves that a shell ran
    // the command.
    if (Call("SessionsAPI", "WriteInput", "[\"" + id + "\",\"echo " + marker + "-$((1+1))\\n\"]") != "null") return false;
    return WaitOutput(id, marker + "-2");
  }
};

// Each row is a JSON pair of a method name and its arguments, the arguments being JSON text inside
// a string. One parse therefore gives both strings ready to pass to Call.
TEST_F(SessionsApiTest, UnknownIdsAreSessionNotFound) {
  for (const char* c : {R"(["WriteInput","[\"nope\",\"x\"]"])", R"(["Resize","[\"nope\",80,24]"])", R"(["Disconnect","[\"nope\"]"])",
                        R"(["Reconnect","[\"nope\"]"])", R"(["LaunchLocal","[\"nope\"]"])", R"(["SystemStats","[\"nope\"]"])"}) {
    auto j = base::JsonParse(c).value();
    EXPECT_EQ(Call("SessionsAPI", j[0].get<std::string>(), j[1].get<std::string>()), "!session not found") << c;
  }
  // The refused calls must not have created a session on the way.
  EXPECT_EQ(Call("SessionsAPI", "List", "[]"), "[]");
  EXPECT_EQ(Call("PortForwardAPI", "AddLocalForward", R"(["nope","127.0.0.1:0","127.0.0.1:1"])"), "!session not found");
  EXPECT_EQ(Call("PortForwardAPI", "RemoveTunnel", R"(["nope"])"), "!tunnel not found");
  // An empty session id asks for the tunnels of all sessions, so it is no error but an empty list
  // here.
  EXPECT_EQ(Call("PortForwardAPI", "ListTunnels", R"([""])"), "[]");
}

TEST_F(SessionsApiTest, LocalShellsOpenLaunchTakeInputRestartAndClose) {
  // Opening only registers the shell with its size; LaunchLocal starts it. The reply is compared
  // as a whole string, so member order counts as well.
  std::string opened = Call("SessionsAPI", "OpenLocal", "[90,30]");
  const std::string id = IdOf(opened);
  const std::string user = LocalUser();
  EXPECT_EQ(opened, R"({"id":")" + id + R"(","host":"localhost","user":")" + user + R"(","title":")" + user +
                        R"(@localhost","kind":"local","cols":90,"rows":30})");
  ASSERT_EQ(Call("SessionsAPI", "LaunchLocal", "[\"" + id + "\"]"), "null");
  ASSERT_EQ(Call("SessionsAPI", "LaunchLocal", "[\"" + id + "\"]"), "null");  // running: nothing
  EXPECT_TRUE(Echoes(id, "local"));
  ASSERT_EQ(Call("SessionsAPI", "Resize", "[\"" + id + "\",120,40]"), "null");
  ASSERT_EQ(Call("SessionsAPI", "Resize", "[\"" + id + "\",0,40]"), "null");  // ignored
  // After the escapes of C++, JSON and the shell are taken off, sed replaces the first space with
  // x. stty prints rows before columns, so 120 columns by 40 rows reads "40x120". Had the resize
  // to 0 columns been applied, the text would differ.
  ASSERT_EQ(Call("SessionsAPI", "WriteInput", "[\"" + id + "\",\"stty size | sed s/\\\\ /x/\\n\"]"), "null");
  EXPECT_TRUE(WaitOutput(id, "40x120"));
  // Statistics exist for SSH sessions only, so a running local shell is answered like an unknown
  // id.
  EXPECT_EQ(Call("SessionsAPI", "SystemStats", "[\"" + id + "\"]"), "!session not found");

  // For a local shell Reconnect keeps the id and starts the new shell itself: input works right
  // after it without another LaunchLocal.
  std::string again = Call("SessionsAPI", "Reconnect", "[\"" + id + "\"]");
  EXPECT_EQ(IdOf(again), id);
  EXPECT_EQ(EventCount("term:" + id + ":reconnected"), 1);
  EXPECT_TRUE(Echoes(id, "restarted"));
  ASSERT_EQ(Call("SessionsAPI", "Disconnect", "[\"" + id + "\"]"), "null");
  EXPECT_EQ(EventCount("term:" + id + ":closed"), 1);
  // The first Disconnect took the session off the register, so the id is now unknown.
  EXPECT_EQ(Call("SessionsAPI", "Disconnect", "[\"" + id + "\"]"), "!session not found");
}

TEST_F(SessionsApiTest, SetWindowTitleReachesTheMainWindow) {
  ASSERT_EQ(Call("SessionsAPI", "SetWindowTitle", R"(["host — quillo"])"), "null");
  EXPECT_EQ(desktop_->FindWindow("main")->Title(), "host — quillo");
}

TEST_F(SessionsApiTest, DirectSessionsListBeforeLocalShellsAndDisconnect) {
  QUILLO_SSH_ENV(env);
  // The local shell is opened first on purpose: the list below still puts the SSH session in
  // front, which shows that the kind decides the order and not the time of opening.
  const std::string local = IdOf(Call("SessionsAPI", "OpenLocal", "[80,24]"));
  // ConnectDirect registers and dials in one call, so the terminal answers with no separate Dial.
  std::string connected = Call("SessionsAPI", "ConnectDirect", "[" + Direct(env) + ",100,30]");
  const std::string ssh = IdOf(connected);
  ASSERT_FALSE(ssh.empty()) << connected;
  EXPECT_TRUE(Echoes(ssh, "direct"));

  auto list = base::JsonParse(Call("SessionsAPI", "List", "[]")).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], ssh);
  EXPECT_EQ(list[0]["kind"], "ssh");
  EXPECT_EQ(list[0]["title"], env.host);
  EXPECT_EQ(list[0]["cols"], 100);
  EXPECT_EQ(list[1]["id"], local);
  EXPECT_EQ(list[1]["host"], "localhost");

  // Failed direct connections register nothing.
  std::string bad = Direct(env);
  // Replaces the first place where the password's text occurs, so that text must not also appear
  // earlier in the JSON, be it in the host, the user or a member name.
  bad.replace(bad.find(env.password), env.password.size(), "wrong");
  EXPECT_TRUE(Call("SessionsAPI", "ConnectDirect", "[" + bad + ",80,24]").starts_with("!"));
  EXPECT_EQ(base::JsonParse(Call("SessionsAPI", "List", "[]")).value().size(), 2u);

  ASSERT_EQ(Call("SessionsAPI", "Disconnect", "[\"" + ssh + "\"]"), "null");
  // The closed event of an SSH session may arrive after Disconnect has returned, hence the wait
  // instead of a direct count.
  EXPECT_TRUE(WaitFor([&] { return EventCount("term:" + ssh + ":closed") == 1; }));
  // This shell was opened but never launched; it must still be possible to disconnect it.
  ASSERT_EQ(Call("SessionsAPI", "Disconnect", "[\"" + local + "\"]"), "null");
  EXPECT_EQ(Call("SessionsAPI", "List", "[]"), "[]");
}

TEST_F(SessionsApiTest, PortForwardsAddListRemoveAndNeedALiveSession) {
  QUILLO_SSH_ENV(env);
  const std::string id = OpenDialled(env);
  TcpServer echo(TcpServer::Kind::kEcho);
  ASSERT_TRUE(echo.ok());

  // Port 0 lets the system pick a free port, which keeps the test from clashing with other
  // listeners. The view must report the port really bound and not the 0 that was asked for.
  std::string local = Call("PortForwardAPI", "AddLocalForward",
                           "[\"" + id + "\",\"127.0.0.1:0\",\"127.0.0.1:" + std::to_string(echo.port()) + "\"]");
  auto view = base::JsonParse(local).value();
  ASSERT_TRUE(view.is_object()) << local;
  const std::string listen = view["listen"];
  ASSERT_TRUE(listen.starts_with("127.0.0.1:")) << listen;
  const int port = std::stoi(listen.substr(10));
  EXPECT_GT(port, 0);
  EXPECT_EQ(view["kind"], "local");
  EXPECT_EQ(view["sessionId"], id);
  {
    // The bytes travel through the local listener and the SSH connection to the echo server and
    // back, so the answer proves both directions.
    RawClient c("127.0.0.1", port);
    ASSERT_TRUE(c.Send("ping"));
    EXPECT_EQ(c.Read(4), "ping");
  }

  std::string socks = Call("PortForwardAPI", "AddSOCKS", "[\"" + id + "\",\"127.0.0.1:0\"]");
  // A SOCKS client names its target for each connection, so the tunnel has no fixed one and the
  // member is left out of the JSON.
  EXPECT_EQ(socks.find("\"remote\""), std::string::npos) << socks;
  // The listen address comes first in both forward calls. The last argument is the target, which
  // is remote for a local forward and local for a remote forward; hence the two different
  // messages.
  EXPECT_EQ(Call("PortForwardAPI", "AddLocalForward", "[\"" + id + "\",\"127.0.0.1:0\",\"\"]"), "!remote address is required");
  EXPECT_EQ(Call("PortForwardAPI", "AddRemoteForward", "[\"" + id + "\",\"127.0.0.1:0\",\"\"]"), "!local address is required");
  auto remote = forwards().AddRemoteForward(id, "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(remote) << remote.error().message();
  EXPECT_NE(remote->listen, "127.0.0.1:0");

  // One local forward, one SOCKS proxy and one remote forward. The two refused calls above must
  // not have left an entry behind.
  EXPECT_EQ(forwards().ListTunnels(id).value().size(), 3u);
  EXPECT_EQ(forwards().ListTunnels("").value().size(), 3u);
  EXPECT_TRUE(forwards().ListTunnels("other").value().empty());
  ASSERT_EQ(Call("PortForwardAPI", "RemoveTunnel", "[\"" + remote->id + "\"]"), "null");
  EXPECT_EQ(Call("PortForwardAPI", "RemoveTunnel", "[\"" + remote->id + "\"]"), "!tunnel not found");
  EXPECT_EQ(forwards().ListTunnels(id).value().size(), 2u);
  // A removed forward stops listening; a connection joined before it keeps running.
  auto socks_view = base::JsonParse(socks).value();
  const int socks_port = std::stoi(socks_view["listen"].get<std::string>().substr(10));
  {
    RawClient joined("127.0.0.1", port);
    ASSERT_TRUE(joined.Send("early"));
    // The round trip has to finish before the removal: it shows that the connection is already
    // joined to its target and is not merely waiting to be accepted.
    ASSERT_EQ(joined.Read(5), "early");
    ASSERT_EQ(Call("PortForwardAPI", "RemoveTunnel", "[\"" + view["id"].get<std::string>() + "\"]"), "null");
    RawClient late("127.0.0.1", port);
    EXPECT_FALSE(late.connected());
    ASSERT_TRUE(joined.Send("still"));
    EXPECT_EQ(joined.Read(5), "still");
  }
  // Asking for the same port again works only if the removal really gave it up. This forward is
  // also the listener on that port which Disconnect has to close at the end.
  local = Call("PortForwardAPI", "AddLocalForward",
               "[\"" + id + "\",\"127.0.0.1:" + std::to_string(port) + "\",\"127.0.0.1:" + std::to_string(echo.port()) + "\"]");
  ASSERT_EQ(base::JsonParse(local).value()["listen"], "127.0.0.1:" + std::to_string(port)) << local;

  // A session only registered has no connection to carry a tunnel.
  const std::string prepared = IdOf(Call("SessionsAPI", "OpenSessionDirect", "[" + Direct(env) + ",80,24]"));
  EXPECT_EQ(Call("PortForwardAPI", "AddSOCKS", "[\"" + prepared + "\",\"127.0.0.1:0\"]"), "!session is closed");
  EXPECT_EQ(Call("SessionsAPI", "SystemStats", "[\"" + prepared + "\"]"), "!session is not connected");
  // A session that was registered but not yet dialled counts as active, so Reconnect refuses it;
  // Dial is the call that brings it up.
  EXPECT_EQ(Call("SessionsAPI", "Reconnect", "[\"" + prepared + "\"]"), "!session is still active");

  // Disconnect closes the tunnels first: the listener is gone.
  ASSERT_EQ(Call("SessionsAPI", "Disconnect", "[\"" + id + "\"]"), "null");
  // The empty id covers every session, including the prepared one, which never got a tunnel.
  EXPECT_TRUE(forwards().ListTunnels("").value().empty());
  for (int p : {port, socks_port}) {
    RawClient gone("127.0.0.1", p);
    EXPECT_FALSE(gone.connected()) << p;
  }
}

TEST_F(SessionsApiTest, ReconnectRedialsAndPutsTunnelsBackOnTheirAddresses) {
  QUILLO_SSH_ENV(env);
  const std::string id = OpenDialled(env);
  TcpServer echo(TcpServer::Kind::kEcho);
  auto fwd = forwards().AddLocalForward(id, "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()));
  ASSERT_TRUE(fwd) << fwd.error().message();
  EXPECT_TRUE(Echoes(id, "before"));

  std::string info = Call("SessionsAPI", "Reconnect", "[\"" + id + "\"]");
  ASSERT_EQ(IdOf(info), id) << info;
  // The old connection's end reached the page before the reconnect did.
  std::vector<std::string> names;
  for (const auto& e : Events()) {
    // Each event is a JSON array with its name first. The filter leaves out terminal output and
    // other events, and the text after the last colon is kept, so "term:ID:exit" becomes "exit".
    std::string name = base::JsonParse(e).value()[0];
    if (name == "term:" + id + ":exit" || name == "term:" + id + ":disconnected" || name == "term:" + id + ":reconnected") {
      names.push_back(name.substr(name.rfind(':') + 1));
    }
  }
  // The order matters to the page: a "disconnected" arriving after "reconnected" would leave a
  // live session shown as ended.
  EXPECT_EQ(names, (std::vector<std::string>{"exit", "disconnected", "reconnected"}));
  EXPECT_TRUE(Echoes(id, "after"));
  // The ring buffer kept what came before.
  EXPECT_NE(app_->ssh().Get(id)->TerminalContext(65536).find("before-2"), std::string::npos);

  auto back = forwards().ListTunnels(id).value();
  ASSERT_EQ(back.size(), 1u);
  // The tunnel is created anew and so gets a new id, but it binds the port it had before instead
  // of asking for port 0 again. Clients can keep using the address they know.
  EXPECT_NE(back[0].id, fwd->id);
  EXPECT_EQ(back[0].listen, fwd->listen);
  {
    RawClient c("127.0.0.1", std::stoi(fwd->listen.substr(10)));
    ASSERT_TRUE(c.Send("again"));
    EXPECT_EQ(c.Read(5), "again");
  }

  // A shell that already ended redials at once.
  ASSERT_EQ(Call("SessionsAPI", "WriteInput", "[\"" + id + "\",\"exit\\n\"]"), "null");
  // The first "disconnected" came from the reconnect above, so the shell's own end is the second.
  // Without this wait the next call could still meet a live connection.
  ASSERT_TRUE(WaitFor([&] { return EventCount("term:" + id + ":disconnected") == 2; }));
  ASSERT_EQ(IdOf(Call("SessionsAPI", "Reconnect", "[\"" + id + "\"]")), id);
  EXPECT_TRUE(Echoes(id, "third"));

  // Two reconnects at once: never both; a refused one says why.
  auto a = std::async(std::launch::async, [&] { return sessions().Reconnect(id); });
  auto b = std::async(std::launch::async, [&] { return sessions().Reconnect(id); });
  int ok = 0;
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    if (r) {
      ++ok;
    } else {
      // Thread timing decides which of the two refusals a losing call meets, so both texts pass.
      EXPECT_TRUE(r.error().message() == "session is already reconnecting" || r.error().message() == "session is still active")
          << r.error().message();
    }
  }
  EXPECT_GE(ok, 1);
  EXPECT_TRUE(Echoes(id, "fourth"));
}

// A disconnect that comes while a reconnect puts the tunnels back leaves none bound.
TEST_F(SessionsApiTest, DisconnectDuringReconnectLeavesNoTunnelBound) {
  QUILLO_SSH_ENV(env);
  TcpServer echo(TcpServer::Kind::kEcho);
  // The rounds wait 0, 25, 50 and so on up to 275 milliseconds before disconnecting. Each round
  // needs a session of its own because the previous one has been disconnected.
  for (int i = 0; i < 12; i++) {
    SCOPED_TRACE(i);
    const std::string id = OpenDialled(env);
    auto fwd = forwards().AddLocalForward(id, "127.0.0.1:0", "127.0.0.1:" + std::to_string(echo.port()));
    ASSERT_TRUE(fwd) << fwd.error().message();
    const int port = std::stoi(fwd->listen.substr(10));
    auto reconnect = std::async(std::launch::async, [&] { return sessions().Reconnect(id); });
    // Spread over the reconnect's steps: from at once to after its redial.
    std::this_thread::sleep_for(std::chrono::milliseconds(25 * i));
    (void)sessions().Disconnect(id);
    (void)reconnect.get();
    // Both calls have returned by now. Their results are ignored, since either may fail depending
    // on timing; what counts is that no tunnel is left.
    EXPECT_TRUE(app_->tunnels().List(id).empty());
    // The port is tried as well as the list, because a listener could stay bound after its entry
    // was gone.
    EXPECT_FALSE(RawClient("127.0.0.1", port).connected()) << "the forward still listens";
  }
}

TEST_F(SessionsApiTest, SystemStatsOfTheRealHost) {
  QUILLO_SSH_ENV(env);
  const std::string id = OpenDialled(env);
  std::string got = Call("SessionsAPI", "SystemStats", "[\"" + id + "\"]");
  auto s = base::JsonParse(got).value();
  ASSERT_TRUE(s.is_object()) << got;
  // The figures depend on the machine, so only their limits are checked. An idle host may report 0
  // for load and traffic, but memory and disk sizes must be above 0.
  EXPECT_GE(s["cpu"].get<double>(), 0);
  EXPECT_LE(s["cpu"].get<double>(), 100);
  EXPECT_GT(s["memTotal"].get<std::int64_t>(), 0);
  EXPECT_GT(s["memUsed"].get<std::int64_t>(), 0);
  EXPECT_LE(s["memUsed"].get<std::int64_t>(), s["memTotal"].get<std::int64_t>());
  EXPECT_GT(s["diskTotal"].get<std::int64_t>(), 0);
  EXPECT_GE(s["rxBps"].get<std::int64_t>(), 0);
}

TEST(SystemStatsScriptTest, LinuxBranchPrintsOneObjectOfWholeNumbers) {
  // The remote login shell sees exactly this command line; here /bin/sh plays that part.
  base::SpawnOptions spawn;
  // The whole script is a single argument to -c, so its quoting reaches the shell unchanged.
  spawn.argv = {"/bin/sh", "-c", SystemStatsCommand()};
  auto run = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(10)), spawn);
  ASSERT_TRUE(run) << run.error().message();
  // regex_match has to cover the entire output, so a trailing newline, a fraction or a changed
  // member order fails. A minus sign is accepted in the two rates only.
  static const std::regex shape(
      R"(\{"cpu":\d+,"memUsed":\d+,"memTotal":\d+,"diskUsed":\d+,"diskTotal":\d+,"rxBps":-?\d+,"txBps":-?\d+\})");
  EXPECT_TRUE(std::regex_match(run->out, shape)) << run->out;
  EXPECT_TRUE(ParseSystemStats(run->out));
}

// The macOS branch over stand-ins for its commands, printing what a Mac prints.
TEST(SystemStatsScriptTest, MacBranchReadsNetstatVmStatTopAndDf) {
  const std::string dir = sshconn::testing::TempDir("mac-tools");
  auto tool = [&](const std::string& name, const std::string& body) {
    ASSERT_TRUE(base::WriteFileAtomic(dir + "/" + name, "#!/bin/sh\n" + body, 0755));
  };
  // This answer is what leads the script into its macOS branch, whatever system the test runs on.
  tool("uname", "echo Darwin\n");
  // Each netstat call counts up, so the two samples differ by 60000 bytes in, 6000 out.
  tool("netstat",
       "n=$(cat \"$0.n\" 2>/dev/null || echo 0); echo $((n + 1)) > \"$0.n\"\n"
       "echo 'Name  Mtu   Network   Address  Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll'\n"
       "echo \"lo0   16384 <Link#1>  -        1000  0     $((500000 + n * 999999)) 1000 0 500000 0\"\n"
       "echo \"en0   1500  <Link#4>  aa:bb    20000 0     $((60000000 + n * 60000)) 10000 0 $((3000000 + n * 6000)) 0\"\n");
  tool("vm_stat",
       "echo 'Mach Virtual Memory Statistics: (page size of 16384 bytes)'\n"
       "echo 'Pages free:                               10000.'\n"
       "echo 'Pages active:                            200000.'\n"
       "echo 'Pages inactive:                           50000.'\n"
       "echo 'Pages speculative:                         5000.'\n"
       "echo 'Pages purgeable:                           1000.'\n");
  tool("sysctl", "echo 17179869184\n");
  tool("top", "echo 'Processes: 500 total'\necho 'CPU usage: 5.26% user, 10.52% sys, 84.21% idle'\n");
  tool("df",
       "echo 'Filesystem 1024-blocks Used Available Capacity iused ifree %iused Mounted on'\n"
       "echo '/dev/disk3s1s1 482797652 10000000 300000000 4% 403409 3000000000 0% /'\n");
  base::SpawnOptions spawn;
  spawn.argv = {"/bin/sh", "-c", SystemStatsCommand()};
  spawn.env = {"PATH=" + dir + ":/usr/bin:/bin"};
  auto run = base::RunProcess(base::Context::Background().WithTimeout(std::chrono::seconds(10)), spawn);
  ASSERT_TRUE(run) << run.error().message();
  // Free, inactive, speculative and purgeable make 66000 pages of 16384 bytes; the total less
  // these is 16098525184 used. CPU load of 15.78 is cut to 15. Disk blocks count 1024 bytes, so
  // 10000000 give 10240000000. The rates match 0.6 seconds between samples: 60000 bytes become
  // 100000 per second.
  EXPECT_EQ(run->out,
            R"({"cpu":15,"memUsed":16098525184,"memTotal":17179869184,"diskUsed":10240000000,"diskTotal":494384795648,)"
            R"("rxBps":100000,"txBps":10000})")
      << run->err;
}

// The quoted output is trimmed, its quotes are escaped and it is cut to 160 characters, so 200 x's
// come back as 160. Valid JSON is refused too when a member has the wrong type.
TEST(SystemStatsScriptTest, OutputThatIsNotOneObjectIsQuoted) {
  struct Case {
    std::string out, want;
  } cases[] = {
      {"", R"(unexpected stats output: "")"},
      {"  \n", R"(unexpected stats output: "")"},
      {"sh: 1: awk: not found\n", R"(unexpected stats output: "sh: 1: awk: not found")"},
      {R"({"cpu":1} trailing)", R"(unexpected stats output: "{\"cpu\":1} trailing")"},
      {R"({"cpu":"high"})", R"(unexpected stats output: "{\"cpu\":\"high\"}")"},
      {std::string(200, 'x'), "unexpected stats output: \"" + std::string(160, 'x') + "\""},
  };
  for (const auto& c : cases) {
    auto r = ParseSystemStats(c.out);
    ASSERT_FALSE(r) << c.out;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Missing members stay 0 and unknown ones are ignored. The large number is 2^53 + 1, which a
  // double cannot hold, so it survives only if it is read as an integer throughout.
  auto partial = ParseSystemStats(R"({"cpu":12,"memTotal":9007199254740993,"extra":1})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->cpu, 12);
  EXPECT_EQ(partial->mem_total, 9007199254740993);
  EXPECT_EQ(partial->disk_total, 0);
}

}  // namespace
}  // namespace quillo::app
